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

# Runs a set-up script and prints what it prints; when it fails (say Debian
# moved to a version whose build breaks) the newest finished build in the
# cache matching PATTERN (its .complete marker) serves instead, with a
# warning, printed as its directory followed by SUFFIX.
#   setup_or_cached PATTERN SUFFIX COMMAND...
setup_or_cached() {
    local pattern=$1 suffix=$2 result fallback
    shift 2
    if result=$("$@"); then
        echo "$result"
        return
    fi
    fallback=$(ls -1dt $pattern 2>/dev/null | head -n1 || true)
    [ -n "$fallback" ] || die "$(basename "$1") failed and nothing usable is cached"
    log "warning: $(basename "$1") failed; using the cached build $(dirname "$fallback")"
    echo "$(dirname "$fallback")$suffix"
}

install_build_packages
if [ -z "${PG_CONFIG:-}" ]; then
    PG_CONFIG=$(setup_or_cached "$OSTREL_CACHE/pg-18.*-debug-*/.complete" /bin/pg_config \
                "$OSTREL_ROOT/scripts/setup-postgres.sh" debug)
fi
awslc_prefix=$(setup_or_cached "$OSTREL_CACHE/awslc-*/.complete" "" "$OSTREL_ROOT/scripts/setup-awslc.sh")
curl_prefix=$(setup_or_cached "$OSTREL_CACHE/curl-*/.complete" "" "$OSTREL_ROOT/scripts/setup-curl.sh")
cmake_args=(-DPG_CONFIG="$PG_CONFIG" -DOSTREL_SANITIZE="$sanitize" -DAWSLC_PREFIX="$awslc_prefix"
            -DOSTREL_CURL_PREFIX="$curl_prefix")
log "configuring $build_dir"
cmake -S "$OSTREL_ROOT" -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
log "building"
cmake --build "$build_dir" -j"$(nproc)" >&2
echo "$build_dir"
