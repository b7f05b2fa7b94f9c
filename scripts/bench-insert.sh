#!/usr/bin/env bash
# Measures the per-row INSERT path: rows of (text, bigint, timestamptz,
# bytea) from generate_series into a foreign table of ostrel_fdw (with a
# rowid_column), against the same INSERT into an UNLOGGED heap table, in one
# run on a throw-away server, and the cost of computing the rows alone.
# Reports the time of each and the backend's
# memory: peak anonymous RSS sampled during the statement (the backend's
# private memory; shared buffers are not in it) and VmHWM (peak RSS, shared
# pages touched included).
#
#   scripts/bench-insert.sh --pg-config PATH --build-dir DIR [--rows N]
#
# The server is a throw-away cluster of the installation named by PATH that
# finds the build of DIR in a private directory (scripts/common.sh,
# cluster_create). For numbers that mean something
# use a release server (scripts/setup-postgres.sh release) and a release build.
set -euo pipefail
. "$(dirname "$0")/common.sh"

pg_config="" build_dir="" rows=1000000
while [ $# -gt 0 ]; do
    case "$1" in
        --pg-config) pg_config=$2; shift 2 ;;
        --build-dir) build_dir=$2; shift 2 ;;
        --rows) rows=$2; shift 2 ;;
        -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done
[ -x "$pg_config" ] || die "pass --pg-config PATH"
[ -n "$build_dir" ] && [ -d "$build_dir" ] || die "pass --build-dir DIR"
[[ "$rows" =~ ^[0-9]+$ ]] || die "--rows takes a number"

cluster_create "$pg_config" "$build_dir"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"
work=$CLUSTER_DIR
bindir=$CLUSTER_BINDIR

psql_run() { cluster_psql -q -v ON_ERROR_STOP=1 "$@"; }

psql_run <<'SQL'
CREATE EXTENSION ostrel;
CREATE SERVER bench_srv FOREIGN DATA WRAPPER ostrel_fdw;
CREATE FOREIGN TABLE bench_ft (key text, size bigint, last_modified timestamptz, body bytea)
  SERVER bench_srv OPTIONS (rowid_column 'size');
CREATE UNLOGGED TABLE bench_heap (key text, size bigint, last_modified timestamptz, body bytea);
SQL

# Runs the rows of n through the statement (an INSERT into a table, or, for
# the table "none", only computing them) in a fresh backend; prints
# "seconds peak_rss_anon_kB vm_hwm_kB".
measure() {
    local table=$1 n=$2 pidfile="$work/pid.$RANDOM" timefile="$work/time.$RANDOM" pre post=""
    pre="INSERT INTO $table"
    [ "$table" = none ] && { pre="SELECT count(rows) FROM ("; post=") rows"; }
    psql_run -At -v pre="$pre" -v post="$post" -v n="$n" -v pidfile="$pidfile" -v timefile="$timefile" \
        >/dev/null <<'SQL' &
\o :pidfile
SELECT pg_backend_pid();
\o
SELECT pg_sleep(0.3);
SELECT clock_timestamp() AS t0 \gset
:pre
  SELECT md5(g::text), g, timestamptz '2000-01-01 00:00:00+00' + g * interval '1 second',
         decode(md5(g::text), 'hex')
    FROM generate_series(1, :n) g
:post;
\o :timefile
SELECT extract(epoch FROM clock_timestamp() - :'t0');
\o
SELECT pg_sleep(0.3);
SQL
    local client=$! pid="" anon=0 hwm=0 value
    while [ -z "$pid" ]; do
        sleep 0.05
        [ -s "$pidfile" ] && pid=$(tr -dc 0-9 < "$pidfile")
        kill -0 "$client" 2>/dev/null || [ -n "$pid" ] || die "psql ended before reporting its backend"
    done
    while kill -0 "$client" 2>/dev/null; do
        if [ -r "/proc/$pid/status" ]; then
            value=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
            [ -n "$value" ] && [ "$value" -gt "$anon" ] && anon=$value
            value=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
            [ -n "$value" ] && [ "$value" -gt "$hwm" ] && hwm=$value
        fi
        sleep 0.05
    done
    wait "$client"
    printf '%s %s %s\n' "$(tr -d ' \n' < "$timefile")" "$anon" "$hwm"
}

log "server: $("$bindir/postgres" --version); configure: $("$bindir/pg_config" --configure | grep -o -- '--enable-cassert' || echo 'no assertions')"
printf '%-34s %10s %12s %16s %12s\n' "statement" "rows" "seconds" "peak anon (kB)" "VmHWM (kB)"
small=$((rows / 10))
for run in "none $rows" "bench_ft $small" "bench_ft $rows" "bench_heap $small" "bench_heap $rows" "bench_ft $rows"; do
    set -- $run
    [ "$1" = bench_heap ] && psql_run -c "TRUNCATE bench_heap"
    read -r seconds anon hwm < <(measure "$1" "$2")
    case "$1" in
        bench_ft) label="INSERT into foreign table" ;;
        bench_heap) label="INSERT into UNLOGGED heap table" ;;
        none) label="the rows alone (no INSERT)" ;;
    esac
    printf '%-34s %10s %12.3f %16s %12s\n' "$label" "$2" "$seconds" "$anon" "$hwm"
done
