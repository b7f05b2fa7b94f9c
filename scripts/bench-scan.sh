#!/usr/bin/env bash
# Measures the planning and scan path of the adapter: pgbench (simple query
# protocol, one client) runs
#   SELECT key, size FROM <table> WHERE key = 'a' AND size > 10 ORDER BY size LIMIT 10
# against a foreign table of ostrel_fdw and one of noop_fdw (the benchmarks'
# do-nothing wrapper, planned the same way), in alternated rounds, and prints
# the TPS of every round, the medians and ostrel's median as a ratio to
# noop_fdw's; then once against plain heap tables (empty, and with 10000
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

pg_config=$("$OSTREL_ROOT/scripts/setup-postgres.sh" "$flavour")
build_dir=$(PG_CONFIG="$pg_config" "$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build-bench-$flavour")

cmake --build "$build_dir" --target noop_fdw >/dev/null
cluster_create "$pg_config" "$build_dir" --with-bench
cluster_conf "shared_buffers = 128MB"
log "starting PostgreSQL ($flavour) in $CLUSTER_DIR"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"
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

# Runs the query against TABLE for SECONDS in one pgbench client and prints
# "tps cpu_tps": the transactions per second of wall-clock time, and per
# second of CPU time used by the client's backend (read from /proc while it
# runs). The second is what the server's own work costs, and it stays
# comparable when other processes load the machine, which the first does not.
tps_of() {
    local table=$1 seconds=$2 app="bench_$1_$RANDOM" script="$CLUSTER_DIR/$1.sql" out
    if [ ! -f "$script" ]; then
        echo "SELECT key, size FROM $table WHERE key = 'a' AND size > 10 ORDER BY size LIMIT 10;" > "$script"
        give_to_pg_user "$script"
    fi
    out=$(mktemp)
    as_pg_user env PGAPPNAME="$app" "$CLUSTER_BINDIR/pgbench" -n -M simple -c 1 -j 1 -f "$script" \
        -h "$CLUSTER_DIR" -p "$CLUSTER_PORT" -U postgres -T "$seconds" postgres > "$out" 2>&1 &
    local client=$! pid="" ticks=0 fields
    # pgbench may open a short-lived connection before its client's: the
    # backend is looked up again whenever the one found is gone. Shell
    # built-ins only while sampling, so that the sampler hardly loads the machine.
    while kill -0 "$client" 2>/dev/null; do
        if [ -n "$pid" ] && read -r -a fields 2>/dev/null < "/proc/$pid/stat"; then
            ticks=$((fields[13] + fields[14]))  # utime + stime
        else
            pid=$(cluster_psql -At -c "SELECT max(pid) FROM pg_stat_activity WHERE application_name = '$app'")
        fi
        sleep 0.05
    done
    wait "$client" || die "pgbench failed: $(cat "$out")"
    local tps txns
    tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$out")
    txns=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$out")
    rm -f "$out"
    awk -v tps="$tps" -v n="$txns" -v t="$ticks" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%s %.1f\n", tps, (t > 0 ? n / (t / hz) : 0) }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# A short warm-up of each, so that caches and the modules are loaded.
for table in ft ft_noop heap_empty heap_10k; do tps_of "$table" 2 >/dev/null; done

echo "$rounds alternated rounds of ${seconds}s each (tps: per wall-clock second; cpu tps: per second of the backend's CPU time)"
printf '%-6s %12s %12s %8s %14s %14s %8s\n' round "ostrel tps" "noop tps" ratio "ostrel cpu tps" "noop cpu tps" ratio
ostrel_tps=() noop_tps=() ostrel_cpu=() noop_cpu=()
for round in $(seq 1 "$rounds"); do
    # Alternate which table runs first.
    if [ $((round % 2)) -eq 1 ]; then
        read -r a ac < <(tps_of ft "$seconds"); read -r b bc < <(tps_of ft_noop "$seconds")
    else
        read -r b bc < <(tps_of ft_noop "$seconds"); read -r a ac < <(tps_of ft "$seconds")
    fi
    ostrel_tps+=("$a") noop_tps+=("$b") ostrel_cpu+=("$ac") noop_cpu+=("$bc")
    printf '%-6s %12.1f %12.1f %8s %14.1f %14.1f %8s\n' "$round" "$a" "$b" "$(ratio "$a" "$b")" \
        "$ac" "$bc" "$(ratio "$ac" "$bc")"
done
om=$(median "${ostrel_tps[@]}") nm=$(median "${noop_tps[@]}")
ocm=$(median "${ostrel_cpu[@]}") ncm=$(median "${noop_cpu[@]}")
printf '%-6s %12.1f %12.1f %8s %14.1f %14.1f %8s\n' median "$om" "$nm" "$(ratio "$om" "$nm")" \
    "$ocm" "$ncm" "$(ratio "$ocm" "$ncm")"
echo "ostrel_fdw / noop_fdw, ratio of the median TPS: $(ratio "$om" "$nm"); of the median CPU TPS: $(ratio "$ocm" "$ncm") (goal: at least 0.97)"

echo
printf '%-12s %12s\n' table tps
for table in heap_empty heap_10k; do
    read -r t _ < <(tps_of "$table" "$seconds")
    printf '%-12s %12s\n' "$table" "$t"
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
