#!/usr/bin/env bash
# Measures the storage-location catalog with many locations: creates N
# locations (10000 by default), each with a user mapping of the caller, and
# prints the time of ostrel.list_storage_locations() beside the time of one
# plain join of pg_foreign_server with pg_user_mappings that returns the same
# data (servers of ostrel_fdw with their options and every visible
# mapping's options), median of five rounds each, and their ratio: first
# with the catalogs' statistics as the creates left them (autovacuum is off),
# then after VACUUM ANALYZE of the catalogs. Numbers, not assertions.
#
#   scripts/bench-catalog.sh [--debug | --build-dir DIR] [--locations N]
#
# By default a release build of PostgreSQL 18 (scripts/setup-postgres.sh
# release, cached) and of ostrel are used; --debug uses the
# assertion-enabled server the tests use instead; --build-dir uses an
# existing build of ostrel and the server it was built for. The server is a
# throw-away cluster that finds this build's files in a private directory
# (scripts/common.sh, cluster_create), run as the unprivileged user when run
# as root.
set -euo pipefail
. "$(dirname "$0")/common.sh"

flavour=release locations=10000 build_dir=""
while [ $# -gt 0 ]; do
    case "$1" in
        --debug) flavour=debug; shift ;;
        --build-dir) build_dir=$(cd "$2" && pwd); shift 2 ;;
        --locations) locations=$2; shift 2 ;;
        -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done
case "$locations" in ''|*[!0-9]*) die "--locations takes a number" ;; esac

if [ -n "$build_dir" ]; then
    pg_config=$(build_pg_config "$build_dir")
    flavour="$("$pg_config" --configure | grep -q enable-cassert && echo debug || echo release) (existing build)"
else
    pg_config=$("$OSTREL_ROOT/scripts/setup-postgres.sh" "$flavour")
    build_dir=$(PG_CONFIG="$pg_config" "$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build-bench-$flavour")
fi

cluster_create "$pg_config" "$build_dir"
cluster_conf "shared_buffers = 128MB" "autovacuum = off"
log "starting PostgreSQL ($flavour) in $CLUSTER_DIR"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"
psql=(cluster_psql -q -v ON_ERROR_STOP=1)

# A transaction holds a lock per location name it creates until it ends, so
# the locations are created a thousand per transaction: all of them in one
# would need a lock table larger than the default one.
log "creating $locations locations"
"${psql[@]}" -v n="$locations" <<'SQL'
CREATE EXTENSION ostrel;
\o /dev/null
SELECT format($f$SELECT count(ostrel.create_storage_location('loc_' || i, 's3://bucket/' || i,
                                            '{"region": "eu", "tier": "hot"}', '{"profile": "reader"}'))
                 FROM generate_series(%s, %s) AS i$f$, first, least(first + 999, :n))
FROM generate_series(1, :n, 1000) AS first \gexec
\o
SQL

for stats in "as left by the creates" "after VACUUM ANALYZE"; do
[ "$stats" = "after VACUUM ANALYZE" ] && "${psql[@]}" -c "VACUUM ANALYZE pg_foreign_server, pg_user_mapping"
"${psql[@]}" -v stats="$stats" <<'SQL'
-- Milliseconds of one run of a query, every column of every row computed.
CREATE FUNCTION pg_temp.run_ms(query text) RETURNS double precision
LANGUAGE plpgsql AS $$
DECLARE
    started timestamptz := clock_timestamp();
BEGIN
    -- count(q) needs every column of every row, so none is left uncomputed.
    EXECUTE 'SELECT count(q) FROM (' || query || ') AS q';
    RETURN extract(epoch FROM clock_timestamp() - started) * 1000;
END;
$$;
-- Median of five runs after one warm-up run.
CREATE FUNCTION pg_temp.median_ms(query text) RETURNS double precision
LANGUAGE plpgsql AS $$
DECLARE
    times double precision[] := '{}';
BEGIN
    PERFORM pg_temp.run_ms(query);
    FOR i IN 1..5 LOOP
        times := times || pg_temp.run_ms(query);
    END LOOP;
    RETURN (SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY t) FROM unnest(times) AS t);
END;
$$;
SELECT round(pg_temp.median_ms('SELECT * FROM ostrel.list_storage_locations()')::numeric, 1) AS listing \gset
SELECT round(pg_temp.median_ms($q$
    SELECT s.srvname, s.srvoptions, um.usename, um.umoptions
    FROM pg_foreign_server AS s
    JOIN pg_foreign_data_wrapper AS w ON w.oid = s.srvfdw
    LEFT JOIN pg_user_mappings AS um ON um.srvid = s.oid
    WHERE w.fdwname = 'ostrel_fdw'
    ORDER BY s.srvname$q$)::numeric, 1) AS plain_join \gset
SELECT count(*) AS locations FROM ostrel.list_storage_locations() \gset
\echo
\echo 'catalog statistics         ' :stats
\echo 'locations                  ' :locations
\echo 'list_storage_locations() ms' :listing
\echo 'plain join ms              ' :plain_join
SELECT round(:listing / nullif(:plain_join, 0), 2) AS ratio \gset
\echo 'ratio listing / join       ' :ratio
SQL
done
