#!/usr/bin/env bash
# Roots of filesystem locations that another operating system user controls:
# a root that is a symbolic link of another user (pointing at the server's
# own files), a root directory of another user, and a directory of another
# user between a root and a table's directory are refused for scans and
# writes, and nothing below them is listed or written; the same layouts made
# by root (the administrator) or by the server's user are accepted.
#
#   scripts/test-fs-roots.sh --pg-config PATH --build-dir DIR
#
# Only root can make files of another user, so the script must run as root
# (the server runs as the unprivileged user, as in every test); otherwise it
# exits with 77 (skipped). Exits non-zero when a check fails.
set -euo pipefail
. "$(dirname "$0")/common.sh"

parse_test_args 2,13 "$@"
[ ${#TEST_ARGS[@]} -eq 0 ] || die "unknown argument ${TEST_ARGS[0]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: only root can make the files of another user this test needs"
    exit 77
fi
other=65534  # neither root nor the server's user

cluster_create "$pg_config" "$build_dir"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"

# The server's own files, and the layouts that lead to them: directories of
# the server's user unless said otherwise.
r="$CLUSTER_DIR/roots"
mkdir -p "$r/server-data/loc" "$r/their-dir/loc" "$r/admin-dir/theirs/loc" "$r/admin-dir/mine/loc"
printf 'server only' > "$r/server-data/loc/secret"
give_to_pg_user "$r"
chown root "$r/admin-dir"
chown -R "$other" "$r/their-dir" "$r/admin-dir/theirs"
ln -s server-data "$r/their-link"
chown -h "$other" "$r/their-link"
ln -s server-data "$r/admin-link"
as_pg_user ln -s server-data "$r/server-link"

psql() { cluster_psql -q -A -t -v ON_ERROR_STOP=1 "$@"; }

psql >/dev/null <<'SQL'
CREATE EXTENSION ostrel;
-- The SQLSTATE and message of a statement, or "ok" and what it returned.
CREATE FUNCTION attempt(statement text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  result text;
BEGIN
  IF statement ~* '^select' THEN
    EXECUTE statement INTO result;
  ELSE
    EXECUTE statement;
  END IF;
  RETURN 'ok ' || coalesce(result, '');
EXCEPTION WHEN OTHERS THEN
  RETURN SQLSTATE || ' ' || SQLERRM;
END $$;
SQL
# attempt ROOT DIRECTORY STATEMENT: the outcome of STATEMENT on a table t of
# a location at DIRECTORY, with ROOT as the only allowed root.
attempt() {
    psql -v root="$1" -v dir="$2" -v statement="$3" <<'SQL' | sed "s|$CLUSTER_DIR|\$CLUSTER|g"
SET client_min_messages = warning;
SET ostrel.allowed_local_fs_paths = :'root';
DROP SERVER IF EXISTS s CASCADE;
SELECT ostrel.create_storage_location('s', 'file://' || :'dir', '{"storage_access": "filesystem"}') \g /dev/null
CREATE FOREIGN TABLE t (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER s OPTIONS (rowid_column 'key');
SELECT attempt(:'statement');
SQL
}
scan="SELECT string_agg(key, ',' ORDER BY key COLLATE \"C\") FROM t"
insert="INSERT INTO t (key, body) VALUES ('written', 'w')"
refused() {  # refused ROOT DIRECTORY REASON: scans and writes are refused and write nothing
    local root=$1 dir=$2 reason=$3
    check "scan: $reason" "42501 $reason" "$(attempt "$root" "$dir" "$scan")"
    check "write: $reason" "42501 $reason" "$(attempt "$root" "$dir" "$insert")"
    check "nothing written: $reason" "" "$(find "$dir" -name written)"
}

refused "$r/their-link" "$r/their-link/loc" \
    "the root \"\$CLUSTER/roots/their-link\" of ostrel.allowed_local_fs_paths is a symbolic link owned by another user"
refused "$r/their-dir" "$r/their-dir/loc" \
    "the root \"\$CLUSTER/roots/their-dir\" of ostrel.allowed_local_fs_paths is owned by another user"
refused "$r/admin-dir" "$r/admin-dir/theirs/loc" \
    "the directory \"theirs\" below the root \"\$CLUSTER/roots/admin-dir\" of ostrel.allowed_local_fs_paths is owned by another user"

# The administrator's and the server's own links and directories are followed.
check "a link of root as the root" "ok secret" "$(attempt "$r/admin-link" "$r/admin-link/loc" "$scan")"
check "a link of the server's user as the root" "ok secret" "$(attempt "$r/server-link" "$r/server-link/loc" "$scan")"
check "a directory of root as the root" "ok " "$(attempt "$r/admin-dir" "$r/admin-dir/mine/loc" "$insert")"
check "... written below it" "written" "$(attempt "$r/admin-dir" "$r/admin-dir/mine/loc" "$scan" | sed 's/^ok //')"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed; server log:"; tail -n 30 "$CLUSTER_DIR/server.log"; exit 1; }
echo "all root-ownership checks passed"
