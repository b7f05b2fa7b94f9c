#!/usr/bin/env bash
# Builds ostrel with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan and runs the unit tests and the regression suites under them:
# the server of the regression run gets the sanitizer runtime preloaded
# (scripts/run-regress.sh --sanitize). Fails on any test failure and on any
# sanitizer report. Slow: meant to be run before a change that touches state
# lifetimes or memory is merged, not on every build.
#
#   scripts/test-sanitize.sh [SUITE...]      (default: every suite, and the
#                                            object-store suites as root)
#
# PG_CONFIG=/path/to/pg_config uses an existing PostgreSQL 18, as for
# scripts/build.sh.
set -euo pipefail
. "$(dirname "$0")/common.sh"

build_dir=$("$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build-asan" --sanitize)
pg_config=$(build_pg_config "$build_dir")

log "unit tests under the sanitizers"
# Leak checking stays on here: the pure core owns everything it allocates.
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$build_dir" -R '^unit\.' --output-on-failure

log "regression suites with a sanitized module"
"$OSTREL_ROOT/scripts/run-regress.sh" --sanitize --pg-config "$pg_config" --build-dir "$build_dir" "$@"

if [ $# -eq 0 ]; then
    log "object-store suites with a sanitized module"
    rc=0
    "$OSTREL_ROOT/scripts/test-s3.sh" --sanitize --pg-config "$pg_config" --build-dir "$build_dir" || rc=$?
    [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || exit "$rc"
fi
