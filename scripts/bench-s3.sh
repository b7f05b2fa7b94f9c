#!/usr/bin/env bash
# Figures for object-store locations against the local S3 server, each beside
# a yardstick, in one run (numbers, not assertions; the machine's load shows
# in them, and is printed):
#   1. listing 10,000 keys (count(*), sum(size)) through a foreign table,
#      against the object-store client alone (ostrel_s3_bench_client) paging
#      through the same listing, 1,000 keys a page;
#   2. 1,000 look-ups WHERE key = $1 in one session (pgbench, prepared), and
#      the requests of one look-up (EXPLAIN ANALYZE);
#   3. sum(length(body)) over 1,000 objects of 64 KB, against the client alone
#      listing and GETting them, and against aws s3 cp --recursive into a
#      directory on tmpfs;
#   4. INSERT of 1,000 objects of 1 KB in one transaction (--insert N: N
#      objects), the statement and its COMMIT timed apart, against aws s3 cp
#      --recursive of the same files from tmpfs.
# Times are the best of three runs (uploads go to a fresh prefix each run).
# Each object written costs three requests (an upload begun and its one part
# sent during the statement, the upload completed after the commit), sent
# max_connections at a time (--connections N sets the server option; the
# default is the option's).
#
#   scripts/bench-s3.sh [--debug] [--insert N] [--connections N]
#
# Runs as root (the S3 server's daemons do). Starts the local S3 server
# (scripts/start-s3.sh) unless it runs, and stops it at the end only then;
# makes a bucket for the run and removes it with everything in it at the
# end. By default a release build of PostgreSQL 18 (scripts/setup-postgres.sh
# release, cached) and of ostrel (build-bench-release) are used; --debug uses
# the assertion-enabled server the tests use instead. The server is a
# throw-away cluster (scripts/common.sh, cluster_create). awscli (Debian's)
# is installed when missing.
set -euo pipefail
. "$(dirname "$0")/common.sh"

flavour=release inserted=1000 connections=""
while [ $# -gt 0 ]; do
    case "$1" in
        --debug) flavour=debug; shift ;;
        --insert) inserted=$2; shift 2 ;;
        --connections) connections=$2; shift 2 ;;
        -h|--help) sed -n '2,33p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done
[[ "$inserted" =~ ^[1-9][0-9]*$ ]] || die "--insert takes a number of objects"
[[ -z "$connections" || "$connections" =~ ^[1-9][0-9]*$ ]] || die "--connections takes a number"
[ "$(id -u)" -eq 0 ] || die "bench-s3.sh runs as root (the local S3 server's daemons run as root)"

pg_config=$("$OSTREL_ROOT/scripts/setup-postgres.sh" "$flavour")
build_dir=$(PG_CONFIG="$pg_config" "$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build-bench-$flavour")
probe=$build_dir/test/ostrel_s3_probe
client=$build_dir/test/ostrel_s3_bench_client
{ [ -x "$probe" ] && [ -x "$client" ]; } || die "the build has no test tools (configure it with -DOSTREL_TESTS=ON)"
# Debian's awscli, whatever other one is on PATH.
install_debian_packages --no-install-recommends awscli
aws=/usr/bin/aws

s3_start
on_exit s3_stop_if_started
bucket=ostrel-bench-$(date +%s)-$$
# Everything in the bucket (unfinished uploads included), then the bucket.
# Objects are removed one request each, so each prefix gets a client of its
# own.
remove_bucket() {
    local prefix
    for prefix in bodies small ins1 ins2 ins3 cp1 cp2 cp3; do
        "$client" clean "$bucket" "$prefix/" >/dev/null &
    done
    wait
    "$client" clean "$bucket" >&2
    s3_bucket_request "$probe" "$bucket" DELETE "" >/dev/null
}
s3_make_bucket "$probe" "$bucket"
on_exit remove_bucket

# The local files: 10,000 of 1 KB, 1,000 of 64 KB and the ones to insert (1
# KB), on tmpfs so that the yardsticks read and write memory, not a disk.
work=$(mktemp -d /dev/shm/ostrel-bench-s3-XXXXXX)
on_exit rm -rf "$work"
python3 - "$work" "$inserted" <<'PY'
import os, sys
def files(name, count, size):
    path = os.path.join(sys.argv[1], name)
    os.makedirs(path)
    for i in range(1, count + 1):
        with open(os.path.join(path, str(i)), "wb") as out:
            out.write(b"x" * size)
files("small", 10000, 1024)
files("bodies", 1000, 65536)
files("ins", int(sys.argv[2]), 1024)
PY
# awscli with a configuration of its own: path-style requests to the local
# endpoint, the keys from the environment only.
cat > "$work/aws-config" <<CONF
[default]
region = $S3_REGION
s3 =
    addressing_style = path
CONF
aws_s3() {
    AWS_CONFIG_FILE=$work/aws-config AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true \
        AWS_DEFAULT_REGION=$S3_REGION "$aws" --endpoint-url "$S3_ENDPOINT" s3 "$@" --only-show-errors
}
upload_run=0
upload_ins() {  # to a fresh prefix each run: cp1, cp2, cp3
    upload_run=$((upload_run + 1))
    aws_s3 cp --recursive "$work/ins" "s3://$bucket/cp$upload_run/"
}
download_bodies() {
    rm -rf "$work/down"
    aws_s3 cp --recursive "s3://$bucket/bodies/" "$work/down"
}
log "uploading the objects with aws s3 cp --recursive"
aws_s3 cp --recursive "$work/bodies" "s3://$bucket/bodies/"
aws_s3 cp --recursive "$work/small" "s3://$bucket/small/"

cluster_create "$pg_config" "$build_dir"
cluster_conf "shared_buffers = 16MB" "ostrel.allowed_s3_endpoints = '$S3_ENDPOINT'"
log "starting PostgreSQL ($flavour) in $CLUSTER_DIR"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"
psql=(cluster_psql -q -A -t -v ON_ERROR_STOP=1)
# The keys come from the environment, never a command line.
"${psql[@]}" -v bucket="$bucket" >/dev/null <<'SQL'
\getenv endpoint S3_ENDPOINT
\getenv region S3_REGION
\getenv key_id AWS_ACCESS_KEY_ID
\getenv secret AWS_SECRET_ACCESS_KEY
CREATE EXTENSION ostrel;
SELECT ostrel.create_storage_location('bench', 's3://' || :'bucket',
         json_build_object('storage_access', 's3', 'endpoint', :'endpoint', 'region', :'region'),
         json_build_object('access_key_id', :'key_id', 'secret_access_key', :'secret'));
CREATE FOREIGN TABLE small (key text, size bigint, last_modified timestamptz, body bytea) SERVER bench OPTIONS (path 'small');
CREATE FOREIGN TABLE bodies (key text, size bigint, last_modified timestamptz, body bytea) SERVER bench OPTIONS (path 'bodies');
SQL
[ -z "$connections" ] || "${psql[@]}" -c "ALTER SERVER bench OPTIONS (ADD max_connections '$connections')" >/dev/null
explain_counts() {  # QUERY: the scan's "objects listed, requests, bytes received" lines, on one line
    "${psql[@]}" -c "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF) $1" |
        sed -n 's/.*\(objects listed\|requests\|bytes received\) = \([0-9]*\).*/\1 = \2/p' | paste -sd, - | sed 's/,/, /g'
}
field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) print $(i + 1) }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== load average (1, 5, 15 min) before: $load_before; $(nproc) cores"

echo "== 1. listing 10,000 keys: count(*), sum(size)"
list_line=$("$client" list "$bucket" small/ 3)
list_client_ms=$(field ms <<< "$list_line")
list_sql_ms=$(query_ms "SELECT count(*), sum(size) FROM small")
printf '%-44s %s\n' "client alone:" "$list_line" \
    "foreign table:" "$("${psql[@]}" -c "SELECT count(*), sum(size) FROM small" | tr '|' ' ')  $(explain_counts "SELECT count(*), sum(size) FROM small")"
printf '%-44s %10s ms\n' "client paging (1,000 a page)" "$list_client_ms" "foreign table" "$list_sql_ms"
echo "ratio foreign table / client: $(ratio "$list_sql_ms" "$list_client_ms")"

echo "== 2. 1,000 look-ups WHERE key = \$1 in one session (prepared)"
printf '\\set k random(1, 10000)\nSELECT size FROM small WHERE key = :k;\n' > "$CLUSTER_DIR/lookup.sql"
give_to_pg_user "$CLUSTER_DIR/lookup.sql"
lookup_tps=0
for _ in 1 2 3; do
    tps=$(cluster_bin pgbench -n -M prepared -c 1 -t 1000 -f "$CLUSTER_DIR/lookup.sql" \
              -h "$CLUSTER_DIR" -p "$CLUSTER_PORT" -U postgres postgres 2>/dev/null |
          sed -n 's/^tps = \([0-9.]*\) .*/\1/p')
    lookup_tps=$(awk -v a="$tps" -v b="$lookup_tps" 'BEGIN { print (a > b) ? a : b }')
done
lookup_counts=$(explain_counts "SELECT size FROM small WHERE key = '5000'")
printf '%-44s %10.0f per second (%.2f ms each)\n' "look-ups by key" "$lookup_tps" \
    "$(awk -v t="$lookup_tps" 'BEGIN { print 1000 / t }')"
echo "one look-up: $lookup_counts"

echo "== 3. sum(length(body)) over 1,000 objects of 64 KB"
get_line=$("$client" get "$bucket" bodies/ 3)
get_client_ms=$(field ms <<< "$get_line")
body_ms=$(query_ms "SELECT sum(length(body)) FROM bodies")
download_ms=$(best_ms download_bodies)
echo "bytes: foreign table $("${psql[@]}" -c "SELECT sum(length(body)) FROM bodies"), client $(field bytes <<< "$get_line"), aws s3 cp $(cat "$work"/down/* | wc -c)"
echo "foreign table: $(explain_counts "SELECT sum(length(body)) FROM bodies"); client: requests = $(field requests <<< "$get_line")"
printf '%-44s %10s ms\n' "client listing and GETting" "$get_client_ms" "aws s3 cp --recursive (download)" "$download_ms" \
    "foreign table" "$body_ms"
echo "ratio foreign table / client: $(ratio "$body_ms" "$get_client_ms"), foreign table / aws s3 cp: $(ratio "$body_ms" "$download_ms")"

echo "== 4. INSERT of $inserted objects of 1 KB in one transaction (max_connections ${connections:-default})"
# Whether A < B (decimal numbers).
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
total_ms=""
for run in 1 2 3; do
    "${psql[@]}" -c "CREATE FOREIGN TABLE ins$run (key text, size bigint, last_modified timestamptz, body bytea)
                       SERVER bench OPTIONS (path 'ins$run', rowid_column 'key')" >/dev/null
    # The times of the INSERT and of the COMMIT (after that of BEGIN).
    times=$("${psql[@]}" -c '\timing on' -c BEGIN \
                -c "INSERT INTO ins$run (key, body) SELECT i::text, convert_to(repeat('x', 1024), 'UTF8') FROM generate_series(1, $inserted) i" \
                -c COMMIT | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -n 2 | paste -sd' ' -)
    read -r ins com <<< "$times"
    total=$(awk -v a="$ins" -v b="$com" 'BEGIN { printf "%.1f", a + b }')
    if [ -z "$total_ms" ] || less "$total" "$total_ms"; then
        total_ms=$total insert_ms=$ins commit_ms=$com
    fi
done
upload_ms=$(best_ms upload_ins)
echo "objects written: INSERT $("${psql[@]}" -c "SELECT count(*) FROM ins1"), aws s3 cp $("$client" list "$bucket" cp1/ | field objects)"
printf '%-44s %10s ms\n' "aws s3 cp --recursive (upload)" "$upload_ms" "INSERT + COMMIT" "$total_ms" \
    "  the INSERT (uploads begun, parts sent)" "$insert_ms" "  the COMMIT (uploads completed)" "$commit_ms"
printf 'per object: INSERT + COMMIT %.2f ms, aws s3 cp %.2f ms\n' \
    "$(awk -v t="$total_ms" -v n="$inserted" 'BEGIN { print t / n }')" "$(awk -v t="$upload_ms" -v n="$inserted" 'BEGIN { print t / n }')"
echo "ratio INSERT + COMMIT / aws s3 cp: $(ratio "$total_ms" "$upload_ms")"

echo "== summary"
printf '%-40s %12s %12s %8s  %s\n' "figure" "ostrel" "yardstick" "ratio" "yardstick"
printf '%-40s %9s ms %9s ms %8s  %s\n' \
    "1. list 10,000 keys" "$list_sql_ms" "$list_client_ms" "$(ratio "$list_sql_ms" "$list_client_ms")" "client paging" \
    "3. read 1,000 bodies of 64 KB" "$body_ms" "$get_client_ms" "$(ratio "$body_ms" "$get_client_ms")" "client GETs" \
    "3. read 1,000 bodies of 64 KB" "$body_ms" "$download_ms" "$(ratio "$body_ms" "$download_ms")" "aws s3 cp download" \
    "4. INSERT $inserted objects of 1 KB" "$total_ms" "$upload_ms" "$(ratio "$total_ms" "$upload_ms")" "aws s3 cp upload"
printf '%-40s %9.0f /s   (%s)\n' "2. look-ups by key, one session" "$lookup_tps" "$lookup_counts"
echo "load average (1, 5, 15 min): before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
log "removing the bucket $bucket"
