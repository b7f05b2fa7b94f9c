#!/usr/bin/env bash
# Figures for filesystem locations, side by side in one run (numbers, not
# assertions; the machine's load shows in them):
#   1. listing key and size of a 100,000-file tree (100 directories of 1,000
#      files) through a foreign table, against find -printf over the same tree;
#   2. files and directories visited by WHERE key = ... against the full
#      listing (EXPLAIN ANALYZE);
#   3. sum(length(body)) over 10,000 files of 64 KB, against a reader that
#      reads every file into one reused buffer, and against cat;
#   4. peak resident memory (VmHWM) of a fresh backend that lists and reads
#      trees of 1,000, 10,000 and 100,000 files;
#   5. INSERT of 5,000, 10,000, 20,000 and 40,000 objects of 4 KB in one
#      statement into a directory on tmpfs (/dev/shm, where fsync costs
#      nothing), to show how the time grows with the rows of one
#      transaction; and 10,000 of them on the cluster's disk against a loop
#      that writes the same files with write + fsync + rename;
#   6. look-ups by key, a prepared SELECT ... WHERE key = $1 on the
#      100,000-file table, against a prepared SELECT $1 (the floor: what a
#      query costs that reads nothing) and the same look-up on a do-nothing
#      foreign table (noop_fdw), pgbench, one client.
# Times are the best of three warm runs (the page cache is not dropped).
#
#   scripts/bench-fs.sh [--debug]
#
# By default a release build of PostgreSQL 18 (scripts/setup-postgres.sh
# release, cached) and of ostrel (build-bench-release) are used; --debug uses
# the assertion-enabled server the tests use instead. The server is a
# throw-away cluster (scripts/common.sh, cluster_create).
set -euo pipefail
. "$(dirname "$0")/common.sh"

flavour=release
while [ $# -gt 0 ]; do
    case "$1" in
        --debug) flavour=debug; shift ;;
        -h|--help) sed -n '2,28p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done

pg_config=$("$OSTREL_ROOT/scripts/setup-postgres.sh" "$flavour")
build_dir=$(PG_CONFIG="$pg_config" "$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build-bench-$flavour")

cmake --build "$build_dir" --target bench_modules >/dev/null
cluster_create "$pg_config" "$build_dir" --with-bench
cluster_conf "shared_buffers = 16MB"
root="$CLUSTER_DIR/root"
log "creating the trees in $root"
python3 - "$root" <<'PY'
import os, sys
root = sys.argv[1]
def tree(name, dirs, files, size):
    chunk = b"x" * size
    for d in range(dirs):
        path = os.path.join(root, name, "d%03d" % d)
        os.makedirs(path)
        for f in range(files):
            with open(os.path.join(path, "f%05d" % f), "wb") as out:
                out.write(chunk)
tree("t1k", 10, 100, 100)
tree("t10k", 100, 100, 100)
tree("t100k", 100, 1000, 100)
tree("bodies", 100, 100, 65536)
PY
give_to_pg_user "$root"
log "starting PostgreSQL ($flavour) in $CLUSTER_DIR"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"
psql=(cluster_psql -q -A -t -v ON_ERROR_STOP=1)

"${psql[@]}" -v root="$root" >/dev/null <<'SQL'
CREATE EXTENSION ostrel;
ALTER SYSTEM SET ostrel.allowed_local_fs_paths = :'root';
SELECT pg_reload_conf();
SELECT ostrel.create_storage_location('bench', 'file://' || :'root', '{"storage_access": "filesystem"}');
CREATE FOREIGN TABLE t1k (key text, size bigint, last_modified timestamptz, body bytea) SERVER bench OPTIONS (path 't1k');
CREATE FOREIGN TABLE t10k (key text, size bigint, last_modified timestamptz, body bytea) SERVER bench OPTIONS (path 't10k');
CREATE FOREIGN TABLE t100k (key text, size bigint, last_modified timestamptz, body bytea) SERVER bench OPTIONS (path 't100k');
CREATE FOREIGN TABLE bodies (key text, size bigint, last_modified timestamptz, body bytea) SERVER bench OPTIONS (path 'bodies');
CREATE EXTENSION noop_fdw;
CREATE SERVER noop_srv FOREIGN DATA WRAPPER noop_fdw;
CREATE FOREIGN TABLE ft_noop (key text, size bigint, last_modified timestamptz, body bytea) SERVER noop_srv;
SQL
sleep 1

time_ratio() { python3 -c "print('%.2f' % ($1 / max($2, 0.001)))"; }

echo "== 1. listing key, size of 100,000 files"
find_ms=$(best_ms as_pg_user find "$root/t100k" -type f -printf '%P %s\n')
sql_ms=$(query_ms "SELECT sum(length(key)), sum(size) FROM t100k")
rows=$("${psql[@]}" -c "SELECT count(*) FROM t100k")
printf '%-44s %10s ms\n' "find -printf '%P %s'" "$find_ms" "foreign table ($rows rows)" "$sql_ms"
echo "ratio foreign table / find: $(time_ratio "$sql_ms" "$find_ms")"

echo "== 2. WHERE key = ... against the full listing"
"${psql[@]}" -c "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF) SELECT key, size FROM t100k" | grep visited | sed 's/^ */full listing: /'
"${psql[@]}" -c "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF, BUFFERS OFF) SELECT key, size FROM t100k WHERE key = 'd050/f00500'" | grep visited | sed 's/^ */key = ...:   /'
eq_ms=$(query_ms "SELECT key, size FROM t100k WHERE key = 'd050/f00500'")
echo "WHERE key = ... takes $eq_ms ms (full listing $sql_ms ms)"

echo "== 3. sum(length(body)) over 10,000 files of 64 KB"
# The reader: C, every file of the tree read into one buffer of 1 MB.
cat > "$CLUSTER_DIR/reader.c" <<'C'
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
static char buffer[1 << 20];
int main(int argc, char **argv) {
    long long total = 0;
    char path[4096];
    DIR *top = opendir(argv[1]);
    struct dirent *d, *f;
    while (top && (d = readdir(top))) {
        if (d->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "%s/%s", argv[1], d->d_name);
        DIR *dir = opendir(path);
        while (dir && (f = readdir(dir))) {
            if (f->d_name[0] == '.') continue;
            int fd = openat(dirfd(dir), f->d_name, O_RDONLY);
            ssize_t n;
            while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) total += n;
            if (fd >= 0) close(fd);
        }
        if (dir) closedir(dir);
    }
    printf("%lld\n", total);
    return 0;
}
C
cc -O2 -o "$CLUSTER_DIR/reader" "$CLUSTER_DIR/reader.c"
give_to_pg_user "$CLUSTER_DIR/reader"
reader_ms=$(best_ms as_pg_user "$CLUSTER_DIR/reader" "$root/bodies")
cat_ms=$(best_ms as_pg_user sh -c "cat '$root'/bodies/*/*")
body_ms=$(query_ms "SELECT sum(length(body)) FROM bodies")
echo "bytes read by the query: $("${psql[@]}" -c "SELECT sum(length(body)) FROM bodies"), by the reader: $(as_pg_user "$CLUSTER_DIR/reader" "$root/bodies"), by cat: $(as_pg_user sh -c "cat '$root'/bodies/*/* | wc -c")"
printf '%-44s %10s ms\n' "reader reusing one buffer" "$reader_ms" "cat" "$cat_ms" "foreign table" "$body_ms"
echo "ratio foreign table / reader: $(time_ratio "$body_ms" "$reader_ms"), foreign table / cat: $(time_ratio "$body_ms" "$cat_ms")"

echo "== 4. peak backend memory (VmHWM, fresh backend per tree)"
for t in t1k t10k t100k; do
    hwm=$("${psql[@]}" -c "SELECT sum(size) FROM $t" \
                       -c "SELECT sum(length(body)) FROM $t" \
                       -c "SELECT substring(pg_read_file('/proc/self/status') FROM 'VmHWM:\s*(\d+)')" | tail -n 1)
    printf '%-8s %8s files  VmHWM %8s kB\n' "$t" "$("${psql[@]}" -c "SELECT count(*) FROM $t")" "$hwm"
done

echo "== 5. INSERT of 4 KB objects in one transaction"
shm=$(mktemp -d /dev/shm/ostrel-bench-XXXXXX)
give_to_pg_user "$shm"
"${psql[@]}" >/dev/null <<SQL
ALTER SYSTEM SET ostrel.allowed_local_fs_paths = '$root:$shm';
SELECT pg_reload_conf();
SELECT ostrel.create_storage_location('bench_shm', 'file://$shm', '{"storage_access": "filesystem"}');
SQL
sleep 1
# Milliseconds of one INSERT of N objects of 4 KB into a new directory
# below the location's root, as the server times it (COMMIT included).
insert_ms() {
    local server=$1 dir=$2 n=$3
    "${psql[@]}" -c "CREATE FOREIGN TABLE ins_$dir (key text, size bigint, last_modified timestamptz, body bytea)
                       SERVER $server OPTIONS (path '$dir', rowid_column 'key')" >/dev/null
    "${psql[@]}" -c '\timing on' \
        -c "INSERT INTO ins_$dir (key, body) SELECT 'f' || i, convert_to(repeat('x', 4096), 'UTF8') FROM generate_series(1, $n) i" |
        sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p'
}
for n in 5000 10000 20000 40000; do
    ms=$(insert_ms bench_shm "shm_$n" "$n")
    printf 'tmpfs: %6d objects %10s ms  %8s us per object\n' "$n" "$ms" "$(python3 -c "print('%.1f' % ($ms * 1000 / $n))")"
done
loop_ms=$(as_pg_user python3 - "$root/loop" <<'PY'
import os, sys, time
root = sys.argv[1]
os.makedirs(root)
body = b"x" * 4096
start = time.monotonic()
for i in range(1, 10001):
    tmp = os.path.join(root, ".tmp-f%d" % i)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, body)
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, os.path.join(root, "f%d" % i))
dfd = os.open(root, os.O_RDONLY)
os.fsync(dfd)
os.close(dfd)
print("%.1f" % ((time.monotonic() - start) * 1000))
PY
)
disk_ms=$(insert_ms bench disk_10000 10000)
printf '%-44s %10s ms\n' "write + fsync + rename loop, 10,000 files" "$loop_ms" "INSERT of 10,000 objects" "$disk_ms"
echo "ratio INSERT / loop: $(time_ratio "$disk_ms" "$loop_ms")"
rm -rf "$shm"

echo "== 6. look-ups by key, prepared, one client"
# Transactions per second of 3,000 runs of a one-line pgbench script, in
# five alternated rounds (this host's rate moves by a fifth from one minute
# to the next; alternating keeps each round's three figures comparable). The
# module is loaded when the session starts, which pgbench leaves out of its
# rate: loading it (its crypto library's self-tests included) costs once
# per backend about as much as a hundred look-ups. Beside the floor, a
# do-nothing foreign table (noop_fdw returning one row) shows what any
# foreign scan costs the server before a wrapper does anything.
lookup_tps() {
    local script="$CLUSTER_DIR/lookup.sql"
    echo "$1" > "$script"
    give_to_pg_user "$script"
    as_pg_user env PGOPTIONS="-c session_preload_libraries=ostrel -c noop_fdw.rows=1" "$CLUSTER_BINDIR/pgbench" \
        -n -M prepared -c 1 -j 1 -t 3000 -D key=d050/f00500 -h "$CLUSTER_DIR" -p "$CLUSTER_PORT" -U postgres \
        -f "$script" postgres 2>/dev/null | sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}
queries=('SELECT :key;' 'SELECT size FROM ft_noop WHERE key = :key;' 'SELECT size FROM t100k WHERE key = :key;')
labels=("SELECT \$1 (the floor)" "noop_fdw table WHERE key = \$1" "SELECT size FROM t100k WHERE key = \$1")
declare -a rates=("" "" "")
for round in 1 2 3 4 5; do
    line="round $round:"
    for i in 0 1 2; do
        tps=$(lookup_tps "${queries[$i]}")
        rates[$i]+="$tps "
        line+=" $(printf '%.0f' "$tps")"
    done
    echo "$line /s (floor, noop_fdw, look-up)"
done
median() { python3 -c "import statistics, sys; print('%.0f' % statistics.median(map(float, sys.argv[1:])))" $1; }
floor_tps=$(median "${rates[0]}") noop_tps=$(median "${rates[1]}") lookup_tps_median=$(median "${rates[2]}")
printf '%-44s %10s /s (median)\n' "${labels[0]}" "$floor_tps" "${labels[1]}" "$noop_tps" "${labels[2]}" "$lookup_tps_median"
echo "ratio floor / look-ups: $(time_ratio "$floor_tps" "$lookup_tps_median"), noop_fdw / look-ups: $(time_ratio "$noop_tps" "$lookup_tps_median"), floor / noop_fdw: $(time_ratio "$floor_tps" "$noop_tps")"
