#!/usr/bin/env bash
# Measures the planning and scan path of the adapter: pgbench (simple query
# protocol, one client) runs
#   SELECT key, size FROM <table> WHERE key = 'a' AND size > 10 ORDER BY size LIMIT 10
# against a foreign table of ostrel_fdw and against plain heap tables (empty,
# and with 10000 rows), and prints the TPS of each. With the simple protocol
# every transaction parses, plans (the adapter's analysis included) and runs
# the query. Numbers, not assertions: the machine's load shows in them.
#
# Then it shows that repeated planning does not grow a backend: one session
# plans scans of the foreign table (EXPLAIN, a self-join, a prepared
# generic plan executed and deallocated) in batches and prints the
# backend's anonymous resident memory (RssAnon) after each batch.
#
#   scripts/bench-scan.sh [--debug] [--seconds N]
#
# By default a release build of PostgreSQL 18 (scripts/setup-postgres.sh
# release, cached) and of ostrel (build-bench) are used; --debug uses the
# assertion-enabled server the tests use instead (slower, for a quick look).
# The server is a throw-away cluster that finds this build's files in a
# private directory (scripts/common.sh, cluster_create), run as the
# unprivileged user when run as root.
set -euo pipefail
. "$(dirname "$0")/common.sh"

flavour=release seconds=20
while [ $# -gt 0 ]; do
    case "$1" in
        --debug) flavour=debug; shift ;;
        --seconds) seconds=$2; shift 2 ;;
        -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done

pg_config=$("$OSTREL_ROOT/scripts/setup-postgres.sh" "$flavour")
build_dir=$(PG_CONFIG="$pg_config" "$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build-bench-$flavour")

cluster_create "$pg_config" "$build_dir"
cluster_conf "shared_buffers = 128MB"
log "starting PostgreSQL ($flavour) in $CLUSTER_DIR"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"
psql=(cluster_psql -q -v ON_ERROR_STOP=1)

"${psql[@]}" <<'SQL'
CREATE EXTENSION ostrel;
CREATE SERVER bench_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE ft (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER bench_srv;
CREATE TABLE heap_empty (key text, size bigint, last_modified timestamptz, body bytea);
CREATE TABLE heap_10k (key text, size bigint, last_modified timestamptz, body bytea);
INSERT INTO heap_10k
  SELECT chr(97 + i % 26), i, now(), NULL FROM generate_series(1, 10000) i;
VACUUM ANALYZE heap_empty, heap_10k;
SQL

printf '%-12s %12s\n' table tps
for table in ft heap_empty heap_10k; do
    script="$CLUSTER_DIR/$table.sql"
    echo "SELECT key, size FROM $table WHERE key = 'a' AND size > 10 ORDER BY size LIMIT 10;" > "$script"
    give_to_pg_user "$script"
    pgbench=(cluster_bin pgbench -n -M simple -c 1 -j 1 -f "$script" -h "$CLUSTER_DIR" -p "$CLUSTER_PORT" -U postgres postgres)
    # A short warm-up so that caches and the module are loaded in every run.
    "${pgbench[@]}" -T 2 >/dev/null
    tps=$("${pgbench[@]}" -T "$seconds" | sed -n 's/^tps = \([0-9.]*\).*/\1/p')
    printf '%-12s %12s\n' "$table" "$tps"
done

echo
"${psql[@]}" <<'SQL'
CREATE FUNCTION pg_temp.rss_anon_kb() RETURNS bigint LANGUAGE sql
  AS $$ SELECT substring(pg_read_file('/proc/self/status') FROM 'RssAnon:\s*(\d+)')::bigint $$;
CREATE PROCEDURE pg_temp.plan_scans(n integer) LANGUAGE plpgsql AS $$
BEGIN
    FOR i IN 1..n LOOP
        EXECUTE 'EXPLAIN SELECT key, size FROM ft WHERE key = ''a'' AND size > 10 ORDER BY size LIMIT 10';
        EXECUTE 'SELECT count(*) FROM ft x JOIN ft y ON x.size = y.size';
        EXECUTE 'PREPARE bench_p(text) AS SELECT key FROM ft WHERE key = $1';
        EXECUTE 'EXECUTE bench_p(''b'')';
        EXECUTE 'DEALLOCATE bench_p';
    END LOOP;
END
$$;
SET plan_cache_mode = force_generic_plan;
\echo plannings of ft, RssAnon of the backend in kB
CALL pg_temp.plan_scans(2000);
SELECT 'warm-up (8000 plannings)' AS after, pg_temp.rss_anon_kb() AS rss_anon_kb \gset
\echo :after :rss_anon_kb
CALL pg_temp.plan_scans(25000);
SELECT '+100000 plannings' AS after, pg_temp.rss_anon_kb() AS rss_anon_kb \gset
\echo :after :rss_anon_kb
CALL pg_temp.plan_scans(25000);
SELECT '+100000 plannings' AS after, pg_temp.rss_anon_kb() AS rss_anon_kb \gset
\echo :after :rss_anon_kb
SQL
