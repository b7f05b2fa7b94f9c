#!/usr/bin/env bash
# The object-store suites (test/s3) against the local S3 server: starts it
# (scripts/start-s3.sh) unless it runs already, makes a fresh bucket for the
# run, runs the suites with the endpoints, the CA certificate, the user's
# keys and the bucket in the environment (S3_ENDPOINT, S3_ENDPOINT_TLS,
# S3_CA_FILE, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, S3_BUCKET), then
# empties and removes the bucket and stops the server if it started it.
# Then, when neither a suite nor --sanitize is given, the TAP tests of test/s3/tap
# (crashes in the middle of a commit).
# Skipped (exit 77) unless root, since the server's daemons run as root.
#
#   scripts/test-s3.sh --pg-config PATH --build-dir DIR [--sanitize] [SUITE...]
set -euo pipefail
. "$(dirname "$0")/common.sh"

parse_test_args 2,12 "$@"
regress_args=("${TEST_ARGS[@]}")
[ "$(id -u)" -eq 0 ] || { log "skipped: the local S3 server runs as root"; exit 77; }
probe=$build_dir/test/ostrel_s3_probe
[ -x "$probe" ] || cmake --build "$build_dir" --target ostrel_s3_probe >/dev/null

s3_start
export S3_BUCKET=ostrel-regress-$(date +%s)-$$
export OSTREL_S3_PROBE=$probe
# A peer that takes connections and never answers, for the cancel cases.
silent_port=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64); time.sleep(3600)' "$silent_port" &
silent_pid=$!
export S3_SILENT_ENDPOINT=http://127.0.0.1:$silent_port

bucket_request() { s3_bucket_request "$probe" "$S3_BUCKET" "$@"; }  # METHOD KEY [NAME=VALUE...]
cleanup() {
    set +e
    # Every object and unfinished upload the suites left, then the bucket.
    local keys
    keys=$(bucket_request GET "" list-type=2 encoding-type=url | tail -n +2 | "$probe" list 2>/dev/null \
        | awk -F'\t' 'NF == 4 {print $1}')
    while IFS= read -r key; do
        [ -n "$key" ] && bucket_request DELETE "$key" >/dev/null
    done <<< "$keys"
    bucket_request DELETE "" >/dev/null
    kill "$silent_pid" 2>/dev/null
    s3_stop_if_started
}
trap cleanup EXIT
s3_make_bucket "$probe" "$S3_BUCKET"

"$OSTREL_ROOT/scripts/run-regress.sh" --pg-config "$pg_config" --build-dir "$build_dir" --suite-dir test/s3 \
    "${regress_args[@]}"
# The crash tests, unless only some suites were asked for.
if [ ${#regress_args[@]} -eq 0 ]; then
    OSTREL_TAP_DIR=test/s3/tap "$OSTREL_ROOT/scripts/test-tap.sh" --pg-config "$pg_config" --build-dir "$build_dir"
fi
