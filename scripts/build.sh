#!/usr/bin/env bash
# Sets up the dependencies (cached outside the clone) and builds ostrel.
#
#   scripts/build.sh [--build-dir DIR] [--sanitize]
#
# PG_CONFIG=/path/to/pg_config uses an existing PostgreSQL 18 instead of the
# one this project builds from Debian's sources. Prints the build directory.
set -euo pipefail
. "$(dirname "$0")/common.sh"

build_dir="$OSTREL_ROOT/build" sanitize=OFF
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift 2 ;;
        --sanitize) sanitize=ON; shift ;;
        *) die "unknown argument $1" ;;
    esac
done

install_build_packages
if [ -z "${PG_CONFIG:-}" ]; then
    PG_CONFIG=$("$OSTREL_ROOT/scripts/setup-postgres.sh" debug)
fi
cmake_args=(-DPG_CONFIG="$PG_CONFIG" -DOSTREL_SANITIZE="$sanitize")
if [ -x "$OSTREL_ROOT/scripts/setup-awslc.sh" ]; then
    cmake_args+=(-DAWSLC_PREFIX="$("$OSTREL_ROOT/scripts/setup-awslc.sh")")
fi
log "configuring $build_dir"
cmake -S "$OSTREL_ROOT" -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
log "building"
cmake --build "$build_dir" -j"$(nproc)" >&2
echo "$build_dir"
