#!/usr/bin/env bash
# Measures the per-row INSERT path of the adapter on a throw-away server.
#
# 1. Time: INSERT ... SELECT ... FROM generate_series of rows of (text,
#    bigint, timestamptz, bytea) into a foreign table of ostrel_fdw (with a
#    rowid_column), into a foreign table of noop_fdw (the benchmarks'
#    do-nothing wrapper, whose ExecForeignInsert returns the slot) and into
#    an UNLOGGED heap table, in alternated rounds; prints every round, the
#    medians and ostrel's median as a ratio to the other two.
# 2. Memory: the same kind of INSERT with a jsonb and two array columns into
#    ostrel_fdw and noop_fdw; prints how much each backend's private memory
#    grew during the statement, and the difference.
#
# Memory figures: RssAnon (the backend's private resident memory; shared
# buffers are not in it), sampled during the statement, as growth over its
# value just before the statement (the modules are loaded by then); and
# VmHWM (peak RSS, shared pages touched included) at the statement's end.
# Each statement runs in a fresh backend of a throw-away cluster that finds
# this build's files (and noop_fdw) in a private directory (scripts/common.sh,
# cluster_create).
#
#   scripts/bench-insert.sh [--debug] [--rows N] [--memory-rows N] [--rounds N]
#                           [--pg-config PATH --build-dir DIR]
#
# By default a release build of PostgreSQL 18 (scripts/setup-postgres.sh
# release, cached) and of ostrel (build-bench-release) are used; --debug
# uses the assertion-enabled server instead, --pg-config/--build-dir any
# given pair. Numbers, not assertions: the machine's load shows in them.
set -euo pipefail
. "$(dirname "$0")/common.sh"

flavour=release rows=2000000 memory_rows=1000000 rounds=3 pg_config="" build_dir=""
while [ $# -gt 0 ]; do
    case "$1" in
        --debug) flavour=debug; shift ;;
        --rows) rows=$2; shift 2 ;;
        --memory-rows) memory_rows=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --pg-config) pg_config=$2; shift 2 ;;
        --build-dir) build_dir=$2; shift 2 ;;
        -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done
for n in "$rows" "$memory_rows" "$rounds"; do [[ "$n" =~ ^[1-9][0-9]*$ ]] || die "counts are positive numbers"; done
bench_cluster_start "$flavour" "$pg_config" "$build_dir"
build_dir=$BENCH_BUILD_DIR
work=$CLUSTER_DIR
bindir=$CLUSTER_BINDIR

psql_run() { cluster_psql -q -v ON_ERROR_STOP=1 "$@"; }

psql_run <<'SQL'
CREATE EXTENSION ostrel;
CREATE EXTENSION noop_fdw;
CREATE SERVER ostrel_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE SERVER noop_srv FOREIGN DATA WRAPPER noop_fdw;
CREATE FOREIGN TABLE ins_ostrel (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER ostrel_srv OPTIONS (rowid_column 'size');
CREATE FOREIGN TABLE ins_noop (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER noop_srv;
CREATE UNLOGGED TABLE ins_heap (key text, size bigint, last_modified timestamptz, body bytea);
CREATE FOREIGN TABLE mem_ostrel (key text, size bigint, doc jsonb, names text[], sizes bigint[])
  SERVER ostrel_srv OPTIONS (rowid_column 'size');
CREATE FOREIGN TABLE mem_noop (key text, size bigint, doc jsonb, names text[], sizes bigint[])
  SERVER noop_srv;
SQL

rows_sql="SELECT md5(g::text), g, timestamptz '2000-01-01 00:00:00+00' + g * interval '1 second',
                 decode(md5(g::text), 'hex')
            FROM generate_series(1, :n) g"
memory_rows_sql="SELECT md5(g::text), g,
                        jsonb_build_object('id', g, 'name', md5(g::text), 'parts', jsonb_build_array(g, g * 2, 'x')),
                        ARRAY[md5(g::text), g::text, NULL], ARRAY[g, g * 2, g * 3]
                   FROM generate_series(1, :n) g"

# Runs "INSERT INTO table" + the rows query with n rows in a fresh backend
# and prints "seconds rss_anon_growth_kB vm_hwm_kB". The modules are loaded
# (by an EXPLAIN of the same statement) before the baseline is read.
measure() {
    local table=$1 query=$2 n=$3 tag=$RANDOM
    local pidfile="$work/pid.$tag" resultfile="$work/result.$tag"
    psql_run -At -v n="$n" -v pidfile="$pidfile" -v resultfile="$resultfile" >/dev/null <<SQL &
CREATE FUNCTION pg_temp.status_kb(field text) RETURNS bigint LANGUAGE sql
  AS \$\$ SELECT substring(pg_read_file('/proc/self/status') FROM field || ':\\s*(\\d+)')::bigint \$\$;
EXPLAIN (COSTS OFF) INSERT INTO $table $query;
SELECT pg_temp.status_kb('RssAnon') AS base \\gset
\\o :pidfile
SELECT pg_backend_pid();
\\o
SELECT pg_sleep(0.2);
SELECT clock_timestamp() AS t0 \\gset
INSERT INTO $table $query;
\\o :resultfile
SELECT extract(epoch FROM clock_timestamp() - :'t0'), :base, pg_temp.status_kb('VmHWM');
\\o
SELECT pg_sleep(0.2);
SQL
    local client=$! pid="" anon=0 key value unit
    while [ -z "$pid" ]; do
        sleep 0.05
        [ -s "$pidfile" ] && pid=$(tr -dc 0-9 < "$pidfile")
        kill -0 "$client" 2>/dev/null || [ -n "$pid" ] || die "psql ended before reporting its backend"
    done
    # Shell built-ins only while sampling, so that the sampler hardly loads the machine.
    while kill -0 "$client" 2>/dev/null; do
        if [ -r "/proc/$pid/status" ]; then
            while read -r key value unit; do
                [ "$key" = RssAnon: ] && [ "$value" -gt "$anon" ] && anon=$value
            done < "/proc/$pid/status" 2>/dev/null || true
        fi
        sleep 0.05
    done
    wait "$client" || die "the INSERT into $table failed (see $work/server.log)"
    local seconds base hwm
    IFS='|' read -r seconds base hwm < "$resultfile"
    printf '%s %s %s\n' "$seconds" "$((anon > base ? anon - base : 0))" "$hwm"
}


log "server: $("$bindir/postgres" --version); $("$bindir/pg_config" --configure | grep -o -- '--enable-cassert' || echo 'no assertions'); ostrel build: $(build_type=$(build_setting "$build_dir" CMAKE_BUILD_TYPE); echo "${build_type:-RelWithDebInfo (the default)}")"

echo "INSERT of $rows rows of (text, bigint, timestamptz, bytea), $rounds alternated rounds"
printf '%-6s %-22s %10s %18s %12s\n' round target seconds "RssAnon growth kB" "VmHWM kB"
targets=(ins_noop ins_ostrel ins_heap)
declare -A label=([ins_noop]="noop_fdw" [ins_ostrel]="ostrel_fdw" [ins_heap]="UNLOGGED heap")
declare -A times growth
for round in $(seq 1 "$rounds"); do
    # Rotate the order each round so that no target always runs first.
    for k in 0 1 2; do
        table=${targets[$(( (k + round - 1) % 3 ))]}
        [ "$table" = ins_heap ] && psql_run -c "TRUNCATE ins_heap"
        read -r seconds anon hwm < <(measure "$table" "$rows_sql" "$rows")
        times[$table]="${times[$table]:-} $seconds"
        growth[$table]="${growth[$table]:-} $anon"
        printf '%-6s %-22s %10.3f %18s %12s\n' "$round" "${label[$table]}" "$seconds" "$anon" "$hwm"
    done
done
echo
printf '%-22s %14s %22s\n' target "median seconds" "max RssAnon growth kB"
declare -A med
for table in "${targets[@]}"; do
    # shellcheck disable=SC2086
    med[$table]=$(median ${times[$table]})
    # shellcheck disable=SC2086
    printf '%-22s %14.3f %22s\n' "${label[$table]}" "${med[$table]}" "$(printf '%s\n' ${growth[$table]} | sort -n | tail -n1)"
done
echo "ostrel_fdw / noop_fdw:      $(ratio "${med[ins_ostrel]}" "${med[ins_noop]}")   (goal: at most 1.25)"
echo "ostrel_fdw / UNLOGGED heap: $(ratio "${med[ins_ostrel]}" "${med[ins_heap]}")"

echo
echo "INSERT of $memory_rows rows of (text, bigint, jsonb, text[], bigint[])"
printf '%-22s %10s %18s %12s\n' target seconds "RssAnon growth kB" "VmHWM kB"
declare -A mem
for table in mem_noop mem_ostrel; do
    read -r seconds anon hwm < <(measure "$table" "$memory_rows_sql" "$memory_rows")
    mem[$table]=$anon
    printf '%-22s %10.3f %18s %12s\n' "${table/mem_/}_fdw" "$seconds" "$anon" "$hwm"
done
echo "ostrel_fdw grew $(( (mem[mem_ostrel] - mem[mem_noop]) )) kB more than noop_fdw (goal: within 10240 kB)"
