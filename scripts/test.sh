#!/usr/bin/env bash
# Runs every test: builds ostrel (setting up PostgreSQL 18 and the crypto
# module on first use); runs the unit tests and regression suites against a
# build with AddressSanitizer/UBSan (scripts/test-sanitize.sh), then the
# whole ctest suite of the regular build: unit tests, regression suites and
# the crypto module's end-to-end checks, TAP tests); then the regression
# suites against a release build of the server (scripts/test-release.sh).
# Names each server the tests ran against and its kind (assert-enabled or
# release).
#
#   scripts/test.sh
set -euo pipefail
. "$(dirname "$0")/common.sh"

"$OSTREL_ROOT/scripts/test-sanitize.sh"
build_dir=$("$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build")
pg_config=$(build_pg_config "$build_dir")
server="$("$pg_config" --version), $(server_kind "$pg_config") ($pg_config)"
log "running the tests against $server"
ctest --test-dir "$build_dir" --output-on-failure
log "all tests passed against $server"
# Against an assert-enabled server, the suites run once more on a release
# build (which compiles some paths differently); a release server was tested above.
if [ "$(server_kind "$pg_config")" = assert-enabled ]; then
    "$OSTREL_ROOT/scripts/test-release.sh"
    log "all regression suites passed against a release server too"
fi
