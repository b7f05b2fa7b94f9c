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
pg_config=$(sed -n 's/^PG_CONFIG:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
log "installing into $("$pg_config" --pkglibdir)"
cmake --install "$build_dir" >/dev/null

cluster_create "$pg_config"
mkdir -p "$CLUSTER_DIR/fs"  # the root of the demo's filesystem location
give_to_pg_user "$CLUSTER_DIR/fs"
log "starting a throw-away cluster in $CLUSTER_DIR"
cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"

log "demo session"
cluster_psql -a -v ON_ERROR_STOP=1 -v fsroot="$CLUSTER_DIR/fs" -f "$OSTREL_ROOT/scripts/demo.sql"

# An object-store location too, when the local S3 server can be started
# (as root; installed on first use). The demo above does not depend on it.
s3_demo() {
    local s3_dir=${OSTREL_S3_DIR:-$OSTREL_CACHE/s3} was_running=0 env_file probe bucket status
    pgrep -f -- "radosgw .*-c $s3_dir/ceph.conf " >/dev/null 2>&1 && was_running=1
    env_file=$("$OSTREL_ROOT/scripts/start-s3.sh") || return 1
    # shellcheck disable=SC1090
    . "$env_file"
    export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY S3_REGION
    probe=$build_dir/test/ostrel_s3_probe
    bucket=ostrel-demo-$(date +%s)
    status=$("$probe" fetch PUT "$S3_ENDPOINT" path "$bucket" "" < /dev/null | head -n1)
    if [ "$status" = 200 ]; then
        cluster_psql -a -v ON_ERROR_STOP=1 -v endpoint="$S3_ENDPOINT" -v region="$S3_REGION" -v bucket="$bucket" \
            -v key_id="$AWS_ACCESS_KEY_ID" -v secret="$AWS_SECRET_ACCESS_KEY" -f "$OSTREL_ROOT/scripts/demo-s3.sql" \
            || status=failed
        "$probe" fetch DELETE "$S3_ENDPOINT" path "$bucket" "" < /dev/null >/dev/null || true
    fi
    [ "$was_running" -eq 1 ] || "$OSTREL_ROOT/scripts/stop-s3.sh" >&2 || true
    [ "$status" = 200 ]
}
if [ "$(id -u)" -eq 0 ]; then
    log "object-store demo on the local S3 server"
    s3_demo || log "the object-store demo was skipped: the local S3 server could not be used"
fi
if [ "$interactive" -eq 1 ]; then
    cluster_psql
fi
