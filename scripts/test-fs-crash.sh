#!/usr/bin/env bash
# Crash safety of writes to a filesystem location: a backend killed (SIGKILL)
# after its INSERT, UPDATE and DELETE have staged their files but before
# COMMIT leaves every object as it was, and no temporary shows up in a scan;
# the next write into a directory removes the killed backend's temporaries
# there, never a running backend's. A second round kills the backend while it
# waits inside the COMMIT's renaming and checks that each object is either
# wholly old or wholly new, and that the next write leaves no temporary.
#
#   scripts/test-fs-crash.sh --pg-config PATH --build-dir DIR
#
# The server is a throw-away cluster that finds this build's files in a
# private directory (scripts/common.sh, cluster_create), run as the
# unprivileged user when run as root. Exits non-zero when a check fails.
set -euo pipefail
. "$(dirname "$0")/common.sh"

parse_test_args 2,13 "$@"
[ ${#TEST_ARGS[@]} -eq 0 ] || die "unknown argument ${TEST_ARGS[0]}"

cluster_create "$pg_config" "$build_dir"
cluster_conf "restart_after_crash = on"
root="$CLUSTER_DIR/root"
mkdir -p "$root"
give_to_pg_user "$root"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"

psql() { cluster_psql -q -A -t "$@"; }
temps() {  # temps DIR [find options]: the number of temporaries below DIR
    local dir=$1
    shift
    find "$dir" "$@" -name '.ostrel-tmp-*' | wc -l
}
wait_ready() {
    for _ in $(seq 1 60); do
        cluster_bin pg_isready -q -h "$CLUSTER_DIR" -p "$CLUSTER_PORT" && psql -c 'SELECT 1' >/dev/null 2>&1 && return 0
        sleep 1
    done
    die "the server did not come back after the crash"
}

psql -v ON_ERROR_STOP=1 -v root="$root" >/dev/null <<'SQL'
CREATE EXTENSION ostrel;
ALTER SYSTEM SET ostrel.allowed_local_fs_paths = :'root';
SELECT pg_reload_conf();
SELECT ostrel.create_storage_location_with_foreign_table('crash', 'file://' || :'root' || '/loc',
                                                         '{"storage_access": "filesystem"}');
ALTER FOREIGN TABLE crash_ft OPTIONS (ADD rowid_column 'key');
SQL
sleep 1
psql -v ON_ERROR_STOP=1 -c "INSERT INTO crash_ft (key, body) VALUES ('kept', 'old'), ('gone', 'old'), ('dir/kept', 'old')" >/dev/null
before=$(psql -c "SELECT string_agg(key || '=' || convert_from(body, 'UTF8'), ',' ORDER BY key COLLATE \"C\") FROM crash_ft")
check "objects before the crash" "dir/kept=old,gone=old,kept=old" "$before"

# Round 1: the backend stages a new object, a replacement and a removal, then
# kills itself before COMMIT.
psql >"$CLUSTER_DIR/round1.out" 2>&1 <<'SQL' || true
BEGIN;
INSERT INTO crash_ft (key, body) VALUES ('new/object', convert_to(repeat('n', 100000), 'UTF8'));
UPDATE crash_ft SET body = 'new' WHERE key IN ('kept', 'dir/kept');
DELETE FROM crash_ft WHERE key = 'gone';
SELECT pg_backend_pid() AS pid \gset
\setenv VICTIM :pid
\! kill -9 $VICTIM
COMMIT;
SQL
wait_ready
after=$(psql -c "SELECT string_agg(key || '=' || convert_from(body, 'UTF8'), ',' ORDER BY key COLLATE \"C\") FROM crash_ft")
check "objects after a crash before COMMIT" "$before" "$after"
temps_on_disk=$(temps "$root")
check "the killed backend's temporaries are on disk but not objects" "3" "$temps_on_disk"
shown=$(psql -c "SELECT count(*) FROM crash_ft WHERE key LIKE '%ostrel-tmp%' OR key LIKE 'new/%'")
check "no temporary and no new object in a scan" "0" "$shown"

# The next write into a directory removes the temporaries that killed
# backends left there (and only there); a running backend's temporary stays
# and commits.
psql -v ON_ERROR_STOP=1 -c "INSERT INTO crash_ft (key, body) VALUES ('after', 'x')" >/dev/null
check "a write removes the dead backend's temporary in its directory" "0" "$(temps "$root/loc" -maxdepth 1)"
check "the temporaries in other directories are still there" "2" "$(temps "$root")"
psql -v ON_ERROR_STOP=1 -c "INSERT INTO crash_ft (key, body) VALUES ('dir/after', 'x'), ('new/after', 'x')" >/dev/null
check "writes into the other directories remove theirs" "0" "$(temps "$root")"
psql >"$CLUSTER_DIR/live.out" 2>&1 <<'SQL' &
BEGIN;
INSERT INTO crash_ft (key, body) VALUES ('live/first', 'first');
SELECT pg_sleep(3);
COMMIT;
SQL
for _ in $(seq 1 100); do [ "$(temps "$root/loc/live" 2>/dev/null)" = 1 ] && break; sleep 0.05; done
check "a running backend has staged its write" "1" "$(temps "$root/loc/live")"
psql -v ON_ERROR_STOP=1 -c "INSERT INTO crash_ft (key, body) VALUES ('live/second', 'second')" >/dev/null
wait
live=$(psql -c "SELECT string_agg(key || '=' || convert_from(body, 'UTF8'), ',' ORDER BY key COLLATE \"C\") FROM crash_ft WHERE key LIKE 'live/%'")
check "another backend's write beside a running one's leaves it to commit" "live/first=first,live/second=second" "$live"

# Round 2: the backend is killed while its COMMIT renames 200 replacements
# into place (or just before or after, as the timing falls). Each object must
# read as wholly old or wholly new, never torn, never missing.
psql -v ON_ERROR_STOP=1 -c "INSERT INTO crash_ft (key, body) SELECT 'many/' || i, convert_to(repeat('o', 20000), 'UTF8') FROM generate_series(1, 200) i" >/dev/null
psql >"$CLUSTER_DIR/round2.out" 2>&1 <<'SQL' &
BEGIN;
UPDATE crash_ft SET body = convert_to(repeat('N', 20000), 'UTF8') WHERE key LIKE 'many/%';
COMMIT;
SQL
# One session watches for the COMMIT every 5 ms (for at most 30 s).
printf '%s\n' "SELECT pid FROM pg_stat_activity WHERE query LIKE 'COMMIT%' AND state = 'active' \watch interval=0.005 count=6000" |
    psql 2>/dev/null | while read -r victim; do
        [ -n "$victim" ] || continue
        kill -9 "$victim" 2>/dev/null || true
        echo "killed the backend during its COMMIT"
        break
    done || true
wait || true
wait_ready
states=$(psql -c "SELECT string_agg(DISTINCT CASE WHEN size = 20000 AND body = convert_to(repeat('o', 20000), 'UTF8') THEN 'old'
                                                   WHEN size = 20000 AND body = convert_to(repeat('N', 20000), 'UTF8') THEN 'new'
                                                   ELSE 'torn' END, ',') FROM crash_ft WHERE key LIKE 'many/%'")
count=$(psql -c "SELECT count(*) FROM crash_ft WHERE key LIKE 'many/%'")
check "every object survives a crash during COMMIT" "200" "$count"
case "$states" in
    old|new|new,old|old,new) echo "ok: every object is wholly old or wholly new ($states)" ;;
    *) echo "FAILED: objects after a crash during COMMIT: $states"; failures=$((failures + 1)) ;;
esac
shown=$(psql -c "SELECT count(*) FROM crash_ft WHERE key LIKE '%ostrel-tmp%'")
check "no temporary in a scan after a crash during COMMIT" "0" "$shown"
echo "temporaries the killed COMMIT left: $(temps "$root")"
psql -v ON_ERROR_STOP=1 -c "INSERT INTO crash_ft (key, body) VALUES ('many/after', 'x')" >/dev/null
check "after the next write no temporary of the killed COMMIT is left" "0" "$(temps "$root")"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed; server log:"; tail -n 30 "$CLUSTER_DIR/server.log"; exit 1; }
echo "all crash-safety checks passed"
