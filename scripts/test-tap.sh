#!/usr/bin/env bash
# Runs the TAP tests (test/tap/*.pl) with PostgreSQL's own test modules
# (PostgreSQL::Test::Cluster, BackgroundPsql), which the assertion-enabled
# build installs. Each test starts its own throw-away clusters, which find
# this build's files in a private directory (private_install in
# scripts/common.sh; the settings reach every cluster through TEMP_CONFIG),
# as run-regress.sh does.
#
#   scripts/test-tap.sh --pg-config PATH --build-dir DIR [TEST...]
#
# TEST names a file of test/tap (without .pl); all of them by default
# (OSTREL_TAP_DIR=test/s3/tap: the object-store tests, which scripts/test-s3.sh
# runs with the local S3 server). As
# root the tests run as the unprivileged user $OSTREL_PG_USER. Without
# PostgreSQL's TAP modules the tests are skipped (exit code 77).
set -euo pipefail
. "$(dirname "$0")/common.sh"

parse_test_args 2,12 "$@"
tests=("${TEST_ARGS[@]}")
tap_dir=${OSTREL_TAP_DIR:-test/tap}
if [ ${#tests[@]} -eq 0 ]; then
    for f in "$OSTREL_ROOT/$tap_dir"/*.pl; do tests+=("$(basename "$f" .pl)"); done
fi
command -v prove >/dev/null || die "prove not found (package perl)"
perl -MIPC::Run -e 1 2>/dev/null || die "IPC::Run not found (package libipc-run-perl)"

ensure_pg_user
work=$(mktemp -d /tmp/ostrel-tap-XXXXXX)
keep=0
cleanup() { [ "$keep" -eq 1 ] || rm -rf "$work"; }
trap cleanup EXIT

private_install "$build_dir" "$work/ext"
private_install_conf "$work/ext" > "$work/ext.conf"
bindir=$("$pg_config" --bindir)
pgxs=$("$pg_config" --pgxs)
perl_modules="$(dirname "$pgxs")/../test/perl"
pg_regress="$(dirname "$pgxs")/../test/regress/pg_regress"
if [ ! -f "$perl_modules/PostgreSQL/Test/Cluster.pm" ]; then
    # ctest counts exit code 77 as a skipped test.
    echo "skipped: PostgreSQL's TAP modules are not installed with $pg_config" \
         "(a build configured with --enable-tap-tests has them)"
    exit 77
fi
mkdir -p "$work/t"
for t in "${tests[@]}"; do
    [ -f "$OSTREL_ROOT/$tap_dir/$t.pl" ] || die "no TAP test $tap_dir/$t.pl"
    cp "$OSTREL_ROOT/$tap_dir/$t.pl" "$work/t/"
done
give_to_pg_user "$work"

set +e
(cd "$work" && as_pg_user env LANG=C.UTF-8 LC_ALL=C.UTF-8 PGTZ=UTC \
    PATH="$bindir:$PATH" LD_LIBRARY_PATH="$("$pg_config" --libdir)" \
    PERL5LIB="$perl_modules" PG_REGRESS="$pg_regress" TEMP_CONFIG="$work/ext.conf" \
    TESTDATADIR="$work/tmp_check" TESTLOGDIR="$work/log" \
    prove --verbose --ext .pl t/)
rc=$?
set -e
if [ $rc -ne 0 ]; then
    keep=1
    echo "---- TAP logs kept in $work/log ----"
    for f in "$work"/log/regress_log_*; do
        [ -f "$f" ] && { echo "== $f"; tail -n 60 "$f"; }
    done
fi
exit $rc
