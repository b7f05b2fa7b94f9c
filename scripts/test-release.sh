#!/usr/bin/env bash
# Runs the regression suites against a release build of PostgreSQL 18 (no
# assertions, optimised), the kind of server users run: the server is built
# once and cached (scripts/setup-postgres.sh release), ostrel is built
# against it in build-release.
#
#   scripts/test-release.sh [SUITE...]
#
# SUITE names a file of test/sql (without .sql); all of them by default.
set -euo pipefail
. "$(dirname "$0")/common.sh"

pg_config=$("$OSTREL_ROOT/scripts/setup-postgres.sh" release)
build_dir=$(PG_CONFIG="$pg_config" "$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build-release")
log "running the regression suites against $("$pg_config" --version), $(server_kind "$pg_config") ($pg_config)"
"$OSTREL_ROOT/scripts/run-regress.sh" --pg-config "$pg_config" --build-dir "$build_dir" "$@"
