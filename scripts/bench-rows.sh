#!/usr/bin/env bash
# Measures the adapter's fetch path (iterate_foreign_scan storing a
# wrapper's rows in the scan slot) and its per-row modification path. One
# query reads N rows (default 1,000,000) of (key text, size bigint,
# last_modified timestamptz, body bytea) from
#   - a foreign table of rows_fdw: the adapter with a wrapper that writes
#     synthetic rows (key = 'key', size = 0 .. N-1, ...) by position, and
#   - a foreign table of noop_fdw, the do-nothing C wrapper, which returns
#     the same rows itself (setting noop_fdw.rows),
# in alternated rounds, and prints each round's times, the medians and their
# ratio (rows_fdw / noop_fdw; 1.00 = the adapter adds nothing). Then the same
# on tables of (key, size) for a SELECT, for UPDATE ... SET size = size + 1
# and for DELETE of all rows, which add the per-row modification path (the
# adapter converting each row and its row identity for the wrapper, against
# noop_fdw's ExecForeignUpdate and ExecForeignDelete that return the slot);
# for each, the adapter's modification work per row is shown as what it
# adds to the statement less what it adds to the SELECT. Numbers, not
# assertions: the machine's load shows in them.
#
# The SELECT's instructions per row on both tables are counted too (see
# instructions_per_row); --instructions counts them and measures nothing
# else.
#
#   scripts/bench-rows.sh [--debug] [--rows N] [--rounds N] [--instructions]
#
# By default a release build of PostgreSQL 18 (scripts/setup-postgres.sh
# release, cached) and of ostrel (build-bench-release) are used; --debug uses
# the assertion-enabled server the tests use instead. The server is a
# throw-away cluster (scripts/common.sh, cluster_create).
set -euo pipefail
. "$(dirname "$0")/common.sh"

flavour=release rows=1000000 rounds=7 only_instructions=false
while [ $# -gt 0 ]; do
    case "$1" in
        --debug) flavour=debug; shift ;;
        --rows) rows=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --instructions) only_instructions=true; shift ;;
        -h|--help) sed -n '2,29p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done
[[ "$rows" =~ ^[0-9]+$ ]] || die "--rows takes a number of rows"

bench_cluster_start "$flavour"

cluster_psql -q -v ON_ERROR_STOP=1 -v rows="$rows" <<'SQL'
CREATE EXTENSION rows_fdw;
CREATE EXTENSION noop_fdw;
CREATE SERVER rows_srv FOREIGN DATA WRAPPER rows_fdw OPTIONS (rows :'rows');
CREATE SERVER noop_srv FOREIGN DATA WRAPPER noop_fdw;
CREATE FOREIGN TABLE ft_rows (key text, size bigint, last_modified timestamptz, body bytea)
    SERVER rows_srv OPTIONS (rowid_column 'key');
CREATE FOREIGN TABLE ft_noop (key text, size bigint, last_modified timestamptz, body bytea) SERVER noop_srv;
CREATE FOREIGN TABLE ft_rows_kv (key text, size bigint) SERVER rows_srv OPTIONS (rowid_column 'key');
CREATE FOREIGN TABLE ft_noop_kv (key text, size bigint) SERVER noop_srv;
ALTER ROLE postgres SET noop_fdw.rows = :'rows';
SQL

# Both tables must return the same rows, or the comparison means nothing.
check="SELECT count(*), count(key), sum(size), min(key), max(key), max(last_modified), sum(length(body))"
a=$(cluster_psql -At -c "$check FROM ft_rows")
b=$(cluster_psql -At -c "$check FROM ft_noop")
[ "$a" = "$b" ] || die "the two tables return different rows: $a / $b"
echo "each scan: $rows rows ($a)"


# Times QUERY (with TABLE in place of the table's name) on both tables in one
# session, so that both modules are loaded and the caches warm before the
# first timed query: twice each untimed, then the rounds, alternating which
# table goes first (psql's \timing prints each query's time in ms). Prints
# each round, the medians and their ratio, and leaves the medians in
# MEDIAN_OURS and MEDIAN_THEIRS.
compare() {
    local query=$1 script="$CLUSTER_DIR/rows.sql" round order table a b times
    {
        for table in ft_rows ft_noop ft_rows ft_noop; do echo "${query//TABLE/$table};"; done
        echo '\timing on'
        for round in $(seq 1 "$rounds"); do
            if (( round % 2 )); then order="ft_rows ft_noop"; else order="ft_noop ft_rows"; fi
            for table in $order; do echo "\\echo $table"; echo "${query//TABLE/$table};"; done
        done
    } > "$script"
    give_to_pg_user "$script"
    times=$(cluster_psql -q -At -f "$script" | awk '/^ft_/ { table = $1 } /^Time: / { print table, $2 }')

    echo "$query"
    printf '%-6s %14s %14s %8s\n' round "rows_fdw ms" "noop_fdw ms" ratio
    local ours=() theirs=()
    for round in $(seq 1 "$rounds"); do
        a=$(awk -v r="$round" '$1 == "ft_rows" && ++n == r { print $2 }' <<< "$times")
        b=$(awk -v r="$round" '$1 == "ft_noop" && ++n == r { print $2 }' <<< "$times")
        ours+=("$a") theirs+=("$b")
        printf '%-6s %14s %14s %8s\n' "$round" "$a" "$b" "$(ratio "$a" "$b")"
    done
    MEDIAN_OURS=$(median "${ours[@]}") MEDIAN_THEIRS=$(median "${theirs[@]}")
    echo "medians: rows_fdw $MEDIAN_OURS ms, noop_fdw $MEDIAN_THEIRS ms; rows_fdw / noop_fdw: $(ratio "$MEDIAN_OURS" "$MEDIAN_THEIRS")"
}
# Instructions a single-user server executes for QUERY on both tables, per
# row: the count of a session scanning 2 * M rows less that of one scanning
# M rows (M = 100,000), divided by M, so that start-up and planning cancel
# out. Counted by valgrind, which the load of the machine does not change.
# Skipped when valgrind is not installed.
instructions_per_row() {
    local query=$1 m=100000 table n counts=()
    if ! command -v valgrind >/dev/null; then
        echo "instructions per row: valgrind is not installed"
        return
    fi
    cluster_stop
    for table in ft_rows ft_noop; do
        for n in "$m" $((2 * m)); do
            counts+=("$(printf "ALTER SERVER rows_srv OPTIONS (SET rows '%s');\nSET noop_fdw.rows = %s;\n%s;\n" \
                    "$n" "$n" "${query//TABLE/$table}" |
                as_pg_user valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
                    "$CLUSTER_BINDIR/postgres" --single -D "$CLUSTER_DIR/data" postgres 2>&1 >/dev/null |
                awk '/I *refs:/ { gsub(",", "", $NF); print $NF }')")
        done
    done
    cluster_start || die "the server did not start again"
    cluster_psql -q -v ON_ERROR_STOP=1 -c "ALTER SERVER rows_srv OPTIONS (SET rows '$rows')"
    awk -v m="$m" -v a1="${counts[0]}" -v a2="${counts[1]}" -v b1="${counts[2]}" -v b2="${counts[3]}" 'BEGIN {
        a = (a2 - a1) / m; b = (b2 - b1) / m
        printf "instructions per row: rows_fdw %.0f, noop_fdw %.0f; rows_fdw / noop_fdw: %.3f\n", a, b, a / b }'
}
# Nanoseconds per row of a time in ms.
per_row() { awk -v t="$1" -v n="$rows" 'BEGIN { printf "%.1f", 1e6 * t / n }'; }

select_query="SELECT sum(size), max(key), max(last_modified), sum(length(body)) FROM TABLE"
if $only_instructions; then
    instructions_per_row "$select_query"
    exit 0
fi
compare "$select_query"
select_ours=$MEDIAN_OURS select_theirs=$MEDIAN_THEIRS
echo "per row: rows_fdw $(per_row "$select_ours") ns, noop_fdw $(per_row "$select_theirs") ns"
instructions_per_row "$select_query"
# The modifications run on tables of two columns: noop_fdw has no row
# identity of its own, so the server hands it each row whole, which costs
# more the wider the row.
echo
compare "SELECT sum(size), max(key) FROM TABLE_kv"
select_ours=$MEDIAN_OURS select_theirs=$MEDIAN_THEIRS
for query in "UPDATE TABLE_kv SET size = size + 1" "DELETE FROM TABLE_kv"; do
    echo
    compare "$query"
    # What the adapter adds per row to the statement, less what it adds to
    # the SELECT's fetch: its modification work beyond noop_fdw's.
    extra=$(awk -v a="$MEDIAN_OURS" -v b="$MEDIAN_THEIRS" -v sa="$select_ours" -v sb="$select_theirs" \
        'BEGIN { print (a - b) - (sa - sb) }')
    echo "per row: rows_fdw $(per_row "$MEDIAN_OURS") ns, noop_fdw $(per_row "$MEDIAN_THEIRS") ns;" \
         "the adapter's modification work beyond the fetch: $(per_row "$extra") ns"
done
