#!/usr/bin/env bash
# Runs every test: builds ostrel (setting up PostgreSQL 18 and the crypto
# module on first use); runs the unit tests and regression suites against a
# build with AddressSanitizer/UBSan (scripts/test-sanitize.sh), then the
# whole ctest suite of the regular build: unit tests, regression suites and
# the crypto module's end-to-end checks.
#
#   scripts/test.sh
set -euo pipefail
. "$(dirname "$0")/common.sh"

"$OSTREL_ROOT/scripts/test-sanitize.sh"
build_dir=$("$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build")
log "running the tests"
ctest --test-dir "$build_dir" --output-on-failure
