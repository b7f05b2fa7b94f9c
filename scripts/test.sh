#!/usr/bin/env bash
# Runs every test: builds ostrel (setting up PostgreSQL 18 and the crypto
# module on first use), then the unit tests and the regression suites with
# ctest.
#
#   scripts/test.sh
set -euo pipefail
. "$(dirname "$0")/common.sh"

build_dir=$("$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build")
log "running the tests"
ctest --test-dir "$build_dir" --output-on-failure
