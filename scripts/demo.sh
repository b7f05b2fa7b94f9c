#!/usr/bin/env bash
# The main job: builds ostrel, installs it into the project's PostgreSQL 18,
# starts a throw-away cluster, runs a short demo session and shows it.
#
#   scripts/demo.sh [--interactive]
#
# --interactive leaves you at a psql prompt in the demo database; the
# cluster is stopped and removed when psql exits.
set -euo pipefail
. "$(dirname "$0")/common.sh"

interactive=0
[ "${1:-}" = "--interactive" ] && interactive=1

build_dir=$("$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build")
pg_config=$(grep -E '^PG_CONFIG:' "$build_dir/CMakeCache.txt" | cut -d= -f2-)
log "installing into $("$pg_config" --pkglibdir)"
cmake --install "$build_dir" >/dev/null
bindir=$("$pg_config" --bindir)
# The installation's own libpq, whatever run path its binaries were linked with.
export LD_LIBRARY_PATH=$("$pg_config" --libdir)

ensure_pg_user
cluster=$(mktemp -d /tmp/ostrel-demo-XXXXXX)
[ "$(id -u)" -eq 0 ] && chown "$OSTREL_PG_USER" "$cluster"
port=$(( 20000 + RANDOM % 20000 ))
cleanup() {
    as_pg_user "$bindir/pg_ctl" -D "$cluster/data" -m fast stop >/dev/null 2>&1 || true
    rm -rf "$cluster"
}
trap cleanup EXIT
log "starting a throw-away cluster on port $port"
as_pg_user "$bindir/initdb" -D "$cluster/data" --no-locale --encoding=UTF8 -U postgres >/dev/null
as_pg_user "$bindir/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w \
    -o "-p $port -k $cluster -c listen_addresses=''" start >/dev/null
psql=(as_pg_user "$bindir/psql" -h "$cluster" -p "$port" -U postgres -d postgres -X)

log "demo session"
"${psql[@]}" -a -v ON_ERROR_STOP=1 -f "$OSTREL_ROOT/scripts/demo.sql"
if [ "$interactive" -eq 1 ]; then
    "${psql[@]}"
fi
