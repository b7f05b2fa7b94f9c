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
pg_config=$(build_pg_config "$build_dir")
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
    local probe=$build_dir/test/ostrel_s3_probe bucket=ostrel-demo-$(date +%s) status
    s3_start || return 1
    status=$(s3_bucket_request "$probe" "$bucket" PUT "" | head -n1)
    if [ "$status" = 200 ]; then
        cluster_psql -a -v ON_ERROR_STOP=1 -v endpoint="$S3_ENDPOINT" -v region="$S3_REGION" -v bucket="$bucket" \
            -v key_id="$AWS_ACCESS_KEY_ID" -v secret="$AWS_SECRET_ACCESS_KEY" -f "$OSTREL_ROOT/scripts/demo-s3.sql" \
            || status=failed
        s3_bucket_request "$probe" "$bucket" DELETE "" >/dev/null || true
    fi
    s3_stop_if_started || true
    [ "$status" = 200 ]
}
if [ "$(id -u)" -eq 0 ]; then
    log "object-store demo on the local S3 server"
    s3_demo || log "the object-store demo was skipped: the local S3 server could not be used"
fi
if [ "$interactive" -eq 1 ]; then
    cluster_psql
fi
