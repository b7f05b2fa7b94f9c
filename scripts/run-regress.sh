#!/usr/bin/env bash
# Runs the regression suites (test/sql/*.sql against test/expected/*.out).
#
#   scripts/run-regress.sh --pg-config PATH --build-dir DIR [SUITE...]
#       Installs ostrel's files from the build of DIR (with the test-only
#       module ostrel_test) into a private directory and runs pg_regress
#       against a temporary instance of the server of PATH that finds them
#       there (extension_control_path, dynamic_library_path). The
#       installation itself is not changed.
#   scripts/run-regress.sh --installcheck --pg-config PATH [SUITE...]
#       Runs the suites against an already running server (PGHOST, PGPORT,
#       PGUSER as usual) where ostrel and its test component are installed
#       (cmake --install), in a database contrib_regression that it
#       (re)creates.
#   --sanitize (with --build-dir of a build configured -DOSTREL_SANITIZE=ON)
#       Starts the temporary server with the compiler's AddressSanitizer
#       runtime preloaded (the module's sanitizer code needs it loaded first),
#       leak checking off (the server frees its memory by contexts, not at
#       exit), and the sanitizers' reports written to the run's work
#       directory. A report there or in the server log fails the run.
#   --suite-dir DIR
#       The suites of DIR/sql against DIR/expected (default: test). The
#       object-store suites in test/s3 need the local S3 server and are run
#       by scripts/test-s3.sh.
#
# Prints which kind of server it runs against (assert-enabled or release);
# every suite passes against both (where the server's own text differs, the
# suite has an alternative expected file). As root, the server and
# pg_regress run as the unprivileged user $OSTREL_PG_USER (created when
# missing), since PostgreSQL refuses root.
set -euo pipefail
. "$(dirname "$0")/common.sh"

pg_config="" build_dir="" installcheck=0 sanitize=0 suites=() suite_dir=test
while [ $# -gt 0 ]; do
    case "$1" in
        --pg-config) pg_config=$2; shift 2 ;;
        --build-dir) build_dir=$2; shift 2 ;;
        --installcheck) installcheck=1; shift ;;
        --sanitize) sanitize=1; shift ;;
        --suite-dir) suite_dir=$2; shift 2 ;;
        -h|--help) sed -n '2,31p' "$0"; exit 0 ;;
        *) suites+=("$1"); shift ;;
    esac
done
[ -n "$pg_config" ] || pg_config=$(command -v pg_config || true)
[ -x "$pg_config" ] || die "no pg_config: pass --pg-config"
if [ ${#suites[@]} -eq 0 ]; then
    for f in "$OSTREL_ROOT/$suite_dir"/sql/*.sql; do suites+=("$(basename "$f" .sql)"); done
fi
[ ${#suites[@]} -gt 0 ] || die "no regression suites in $suite_dir/sql"

ensure_pg_user
# A work directory the server user owns, outside any root-only tree.
if [ "$installcheck" -eq 1 ]; then
    work=$(mktemp -d /tmp/ostrel-installcheck-XXXXXX)
else
    [ -n "$build_dir" ] || die "--build-dir is required without --installcheck"
    build_dir=$(cd "$build_dir" && pwd)
    built_for=$(build_setting "$build_dir" PG_CONFIG)
    [ "$(readlink -f "$built_for")" = "$(readlink -f "$pg_config")" ] \
        || die "$build_dir is built for $built_for, not for $pg_config"
    work=/tmp/ostrel-regress-$(echo "$build_dir $suite_dir" | sha256sum | cut -c1-12)
    rm -rf "$work"
    mkdir -p "$work"
fi
cp -r "$OSTREL_ROOT/$suite_dir/sql" "$OSTREL_ROOT/$suite_dir/expected" "$work/"
[ -f "$OSTREL_ROOT/test/regress.conf" ] && cp "$OSTREL_ROOT/test/regress.conf" "$work/"

regress_args=(--inputdir="$work" --outputdir="$work" --dbname=contrib_regression)
locale_env=()
if [ "$installcheck" -eq 1 ]; then
    bindir=$("$pg_config" --bindir)
    regress_args+=(--bindir="$bindir")
else
    # This build's files in a private directory the temporary server is
    # pointed at.
    private_install "$build_dir" "$work/ext" --with-regress
    private_install_conf "$work/ext" > "$work/ext.conf"
    bindir=$("$pg_config" --bindir)
    regress_args+=(--bindir="$bindir" --temp-instance="$work/instance" --temp-config="$work/ext.conf")
    [ -f "$work/regress.conf" ] && regress_args+=(--temp-config="$work/regress.conf")
    # The temporary server also finds the extra locales some suites create
    # databases with (a suite without its locale takes its alternate output).
    locale_env=(LOCPATH="$(test_locales_dir)")
fi
pg_regress="$(dirname "$("$pg_config" --pgxs)")/../test/regress/pg_regress"
# The installation's own libpq, whatever run path its binaries were linked with.
libdir=$("$pg_config" --libdir)
[ -x "$pg_regress" ] || die "pg_regress not found at $pg_regress"
log "server: $("$bindir/postgres" --version) ($(server_kind "$pg_config"))"

sanitizer_env=()
if [ "$sanitize" -eq 1 ]; then
    [ "$installcheck" -eq 0 ] || die "--sanitize needs a temporary instance (no --installcheck)"
    asan_runtime=$(readlink -f "$(${CC:-gcc} -print-file-name=libasan.so)")
    [ -f "$asan_runtime" ] || die "no AddressSanitizer runtime found (gcc -print-file-name=libasan.so)"
    reports="$work/sanitizer"
    mkdir -p "$reports"
    # Every process of the run gets the runtime (pg_regress, psql, initdb and
    # the server): it only intercepts allocation in the uninstrumented ones.
    sanitizer_env=(LD_PRELOAD="$asan_runtime"
        ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan"
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan")
fi

[ "$(id -u)" -eq 0 ] && chown -R "$OSTREL_PG_USER" "$work"
set +e
(cd "$work" && as_pg_user env LANG=C.UTF-8 LC_ALL=C.UTF-8 PGTZ=UTC LD_LIBRARY_PATH="$libdir" \
    "${locale_env[@]}" "${sanitizer_env[@]}" "$pg_regress" "${regress_args[@]}" "${suites[@]}")
rc=$?
set -e
if [ $rc -ne 0 ] && [ -f "$work/regression.diffs" ]; then
    echo "---- regression.diffs ($work/regression.diffs) ----"
    head -n 400 "$work/regression.diffs"
fi
if [ "$sanitize" -eq 1 ]; then
    found=$(find "$reports" -type f | sort)
    # A report the runtime could not write to its file goes to stderr, which
    # the temporary server logs.
    in_log=$(grep -lE 'ERROR: AddressSanitizer|runtime error:' "$work"/log/*.log 2>/dev/null || true)
    if [ -n "$found$in_log" ]; then
        echo "---- sanitizer reports ----"
        for f in $found; do echo "== $f"; head -n 80 "$f"; done
        for f in $in_log; do echo "== $f"; grep -E -A40 'ERROR: AddressSanitizer|runtime error:' "$f" | head -n 80; done
        rc=1
    else
        echo "sanitizers: no reports in $reports or the server log"
    fi
fi
exit $rc
