#!/usr/bin/env bash
# Measures the planning and scan path of the adapter: pgbench (simple query
# protocol, one client) runs
#   SELECT key, size FROM <table> WHERE key = 'a' AND size > 10 ORDER BY size LIMIT 10
# against a foreign table of ostrel_fdw and one of noop_fdw (the benchmarks'
# do-nothing wrapper, planned the same way), alternated at random within
# each round, and prints each round's TPS of both and their ratio, and the
# median ratio; then once against plain heap tables (empty, and with 10000
# rows) for scale. With the simple protocol every transaction parses, plans
# (the adapter's analysis included) and runs the query. Numbers, not
# assertions: the machine's load shows in them.
#
# Then, unless --tps-only, it shows that repeated planning does not grow a
# backend: one session plans scans of the foreign table (EXPLAIN, a
# self-join, a prepared generic plan executed and deallocated) in batches
# and prints the backend's anonymous resident memory (RssAnon) after each
# batch.
#
#   scripts/bench-scan.sh [--debug] [--seconds N] [--rounds N] [--tps-only]
#
# By default a release build of PostgreSQL 18 (scripts/setup-postgres.sh
# release, cached) and of ostrel (build-bench) are used; --debug uses the
# assertion-enabled server the tests use instead (slower, for a quick look).
# The server is a throw-away cluster that finds this build's files in a
# private directory (scripts/common.sh, cluster_create), run as the
# unprivileged user when run as root.
set -euo pipefail
. "$(dirname "$0")/common.sh"

flavour=release seconds=10 rounds=7 tps_only=no
while [ $# -gt 0 ]; do
    case "$1" in
        --debug) flavour=debug; shift ;;
        --seconds) seconds=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --tps-only) tps_only=yes; shift ;;
        -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done

bench_cluster_start "$flavour"
psql=(cluster_psql -q -v ON_ERROR_STOP=1)

"${psql[@]}" <<'SQL'
CREATE EXTENSION ostrel;
CREATE EXTENSION noop_fdw;
CREATE SERVER bench_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE SERVER noop_srv FOREIGN DATA WRAPPER noop_fdw;
CREATE FOREIGN TABLE ft (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER bench_srv;
CREATE FOREIGN TABLE ft_noop (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER noop_srv;
CREATE TABLE heap_empty (key text, size bigint, last_modified timestamptz, body bytea);
CREATE TABLE heap_10k (key text, size bigint, last_modified timestamptz, body bytea);
INSERT INTO heap_10k
  SELECT chr(97 + i % 26), i, now(), NULL FROM generate_series(1, 10000) i;
VACUUM ANALYZE heap_empty, heap_10k;
SQL

# Writes the query against TABLE into a pgbench script and prints its path.
query_script() {
    local script="$CLUSTER_DIR/$1.sql"
    if [ ! -f "$script" ]; then
        echo "SELECT key, size FROM $1 WHERE key = 'a' AND size > 10 ORDER BY size LIMIT 10;" > "$script"
        give_to_pg_user "$script"
    fi
    echo "$script"
}
# pgbench, simple protocol, one client, SECONDS, then the given arguments.
pgbench_run() {
    local seconds=$1
    shift
    cluster_bin pgbench -n -M simple -c 1 -j 1 -h "$CLUSTER_DIR" -p "$CLUSTER_PORT" -U postgres \
        -T "$seconds" "$@" postgres
}
# Prints the TPS of the query against TABLE over SECONDS.
tps_of() { pgbench_run "$2" -f "$(query_script "$1")" | sed -n 's/^tps = \([0-9.]*\).*/\1/p'; }

# A short warm-up of each, so that caches and the modules are loaded.
for table in ft ft_noop heap_empty heap_10k; do tps_of "$table" 2 >/dev/null; done

# One round: a single pgbench client picks ft's or ft_noop's query at random
# for every transaction, so both meet the same load of the machine, and logs
# each transaction's latency; the round's TPS of each query is 1 / its mean
# latency. Prints "ostrel_tps noop_tps".
round_tps() {
    local logs="$CLUSTER_DIR/round"
    rm -rf "$logs" && mkdir -p "$logs" && give_to_pg_user "$logs"
    pgbench_run "$1" -f "$(query_script ft)@1" -f "$(query_script ft_noop)@1" -l --log-prefix="$logs/tx" >/dev/null
    # Log lines: client, transaction, latency (us), script number, epoch s, us.
    cat "$logs"/tx* | awk '{ sum[$4] += $3; n[$4]++ }
        END { printf "%.1f %.1f\n", 1e6 * n[0] / sum[0], 1e6 * n[1] / sum[1] }'
}

echo "$rounds rounds of ${seconds}s, each alternating the two queries at random in one client"
printf '%-6s %14s %14s %8s\n' round "ostrel_fdw tps" "noop_fdw tps" ratio
ratios=()
for round in $(seq 1 "$rounds"); do
    read -r a b < <(round_tps "$seconds")
    r=$(ratio "$a" "$b")
    ratios+=("$r")
    printf '%-6s %14s %14s %8s\n' "$round" "$a" "$b" "$r"
done
echo "ostrel_fdw / noop_fdw, median of the rounds' ratios: $(median "${ratios[@]}") (goal: at least 0.97)"

echo
printf '%-12s %12s\n' table tps
for table in heap_empty heap_10k; do
    printf '%-12s %12s\n' "$table" "$(tps_of "$table" "$seconds")"
done
[ "$tps_only" = yes ] && exit 0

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
