#!/usr/bin/env bash
# The object-store core against the local S3 server (scripts/start-s3.sh):
# requests signed by the core (through ostrel_s3_probe) and sent by the
# command-line HTTP client create a bucket and objects with awkward keys
# (spaces, '+', non-ASCII, a control character, '?' and '#', dot segments), list them
# page by page with encoding-type=url, prefix and start-after, read one
# back, and map the server's refusals (bad secret, missing bucket, existing
# key under If-None-Match) to SQLSTATEs; the probe also sends requests itself
# through the static libcurl over TLS, and runs the object-store client's
# checks (listing in pages, conditional reads, multipart uploads, aborts,
# removal, refusals, TLS, the signal mask of its threads) on the bucket.
# --restart also stops and starts the server and lists again: the objects
# must survive. Skipped unless root.
#
#   scripts/test-s3-core.sh --build-dir DIR [--restart]
set -euo pipefail
. "$(dirname "$0")/common.sh"

build_dir="" restart=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift 2 ;;
        --restart) restart=1; shift ;;
        -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
        *) die "unknown argument $1" ;;
    esac
done
[ -f "$build_dir/CMakeCache.txt" ] || die "no build directory: pass --build-dir"
[ "$(id -u)" -eq 0 ] || { log "skipped: the local S3 server runs as root"; exit 77; }
probe=$build_dir/test/ostrel_s3_probe
[ -x "$probe" ] || cmake --build "$build_dir" --target ostrel_s3_probe >/dev/null
env_file=$("$OSTREL_ROOT/scripts/start-s3.sh")
# shellcheck disable=SC1090
. "$env_file"
export AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY S3_REGION

work=$(mktemp -d)
bucket=ostrel-core-$(date +%s)-$$
cleanup() {
    set +e
    for key in "${keys[@]}"; do request DELETE "$S3_ENDPOINT" "$key" /dev/null "$work/out" >/dev/null; done
    request DELETE "$S3_ENDPOINT" "" /dev/null "$work/out" >/dev/null
    rm -rf "$work"
}
keys=()
trap cleanup EXIT

# Sends a request signed by the core and prints the HTTP status; the body
# goes to OUT. BODY is a file to upload or /dev/null. Extra curl arguments
# come from the array extra_args.
#   request METHOD ENDPOINT KEY BODY OUT [NAME=VALUE...]
extra_args=()
request() {
    local method=$1 endpoint=$2 key=$3 body=$4 out=$5 signed url
    shift 5
    local hash
    hash=$(sha256sum < "$body" | cut -d' ' -f1)
    signed=$(S3_PAYLOAD_HASH=$hash "$probe" sign "$method" "$endpoint" path "$bucket" "$key" "$@") || return 1
    url=$(head -n1 <<< "$signed")
    local headers=()
    while IFS= read -r line; do headers+=(-H "$line"); done < <(tail -n +2 <<< "$signed")
    local upload=()
    [ "$body" = /dev/null ] || upload=(--data-binary "@$body" -H "Content-Type: application/octet-stream")
    # --path-as-is: the client would otherwise resolve "a/../b" in a key.
    curl -sS --path-as-is -X "$method" --cacert "$S3_CA_FILE" -o "$out" -w '%{http_code}' \
        "${headers[@]}" "${upload[@]}" "${extra_args[@]}" "$url"
}

# Every page of a listing, parsed by the core: "key<TAB>size<TAB>time<TAB>etag"
# lines, in pages of three keys: MODE token follows the continuation tokens,
# MODE start-after asks for the keys after the last one listed. (radosgw
# sends the token as the raw last key even under encoding-type=url, so no
# page may end with the key that has a control character: it would not be
# XML. The keys below keep it second.)
#   list_all ENDPOINT MODE [NAME=VALUE...]
list_all() {
    local endpoint=$1 mode=$2 token="" last="" status page lines
    shift 2
    while :; do
        local params=(list-type=2 max-keys=3 encoding-type=url "$@")
        if [ "$mode" = token ] && [ -n "$token" ]; then params+=("continuation-token=$token"); fi
        if [ "$mode" = start-after ] && [ -n "$last" ]; then params+=("start-after=$last"); fi
        status=$(request GET "$endpoint" "" /dev/null "$work/page" "${params[@]}")
        [ "$status" = 200 ] || { echo "listing failed: HTTP $status $(cat "$work/page")"; return 1; }
        page=$("$probe" list < "$work/page") || return 1
        lines=$(grep -v -e '^truncated' -e '^complete' <<< "$page" || true)
        [ -z "$lines" ] || printf '%s\n' "$lines"
        case "$(tail -n1 <<< "$page")" in
            truncated*)
                token=$(tail -n1 <<< "$page" | cut -f2)
                last=$(tail -n1 <<< "$lines" | cut -f1) ;;
            *) return 0 ;;
        esac
    done
}

check "create bucket $bucket" 200 "$(request PUT "$S3_ENDPOINT" "" /dev/null "$work/out")"

keys=("a.txt" "dir/x y+z.txt" "dir/$(printf '\xc3\xbcn\xc3\xaf \xe2\x82\xac').txt" "dots/a/../b" "dots/./c"
      "pct%2F41" "q?x=1&y#z" "$(printf 'ctl\001key')" "z")
for key in "${keys[@]}"; do
    printf 'body of %s' "$key" > "$work/body"
    check "PUT $(printf '%q' "$key")" 200 "$(request PUT "$S3_ENDPOINT_TLS" "$key" "$work/body" "$work/out")"
done

# The whole bucket, in byte order, over HTTP and over HTTPS.
expected=$(printf '%s\n' "${keys[@]}" | LC_ALL=C sort)
listing=$(list_all "$S3_ENDPOINT" start-after)
check "listing returns every key in byte order" "$expected" "$(cut -f1 <<< "$listing")"
check "listing over HTTPS is the same" "$listing" "$(list_all "$S3_ENDPOINT_TLS" start-after)"
check "prefix d, following tokens" "$(grep "^d" <<< "$expected")" \
    "$(list_all "$S3_ENDPOINT" token prefix=d | cut -f1)"
check "start-after dots/a/../b, following tokens" \
    "$(LC_ALL=C awk '$0 > "dots/a/../b"' <<< "$expected" | LC_ALL=C sort)" \
    "$(list_all "$S3_ENDPOINT" token start-after=dots/a/../b | cut -f1)"

# Size, ETag and modification time of one object as listed.
line=$(grep '^a\.txt' <<< "$listing")
check "size of a.txt" "$(printf 'body of a.txt' | wc -c)" "$(cut -f2 <<< "$line")"
check "ETag of a.txt" "\"$(printf 'body of a.txt' | md5sum | cut -d' ' -f1)\"" "$(cut -f4 <<< "$line")"
now=$(( ($(date +%s) - 946684800) * 1000000 ))
modified=$(cut -f3 <<< "$line")
check "modification time of a.txt is within 10 minutes of now" yes \
    "$([ $(( now - modified < 600000000 && modified - now < 600000000 )) = 1 ] && echo yes || echo "no: $modified")"
check "modification time has milliseconds, no finer" 000 "${modified: -3}"

# A key with a dot segment reaches the store as it is.
check "GET dots/a/../b" 200 "$(request GET "$S3_ENDPOINT" "dots/a/../b" /dev/null "$work/out")"
check "body of dots/a/../b" "body of dots/a/../b" "$(cat "$work/out")"
check "dots/b does not exist" 404 "$(request GET "$S3_ENDPOINT" "dots/b" /dev/null "$work/out")"
check "missing key as SQLSTATE" 58P01 "$("$probe" failure 404 < "$work/out" | cut -f1)"

# Refusals and their SQLSTATEs.
saved_bucket=$bucket
bucket=$saved_bucket-missing
check "listing a missing bucket" 404 "$(request GET "$S3_ENDPOINT" "" /dev/null "$work/out" list-type=2)"
check "missing bucket as SQLSTATE" 58P01 "$("$probe" failure 404 < "$work/out" | cut -f1)"
check "missing bucket's error code in the detail" yes \
    "$("$probe" failure 404 < "$work/out" | grep -q 'S3 error code "NoSuchBucket"; request id "tx' && echo yes)"
bucket=$saved_bucket
status=$(AWS_SECRET_ACCESS_KEY=wrong-$AWS_SECRET_ACCESS_KEY request GET "$S3_ENDPOINT" "" /dev/null "$work/out" list-type=2)
check "a wrong secret is refused" 403 "$status"
check "wrong secret as SQLSTATE" 28000 "$("$probe" failure "$status" < "$work/out" | cut -f1)"
printf 'new' > "$work/body"
extra_args=(-H "If-None-Match: *")
status=$(request PUT "$S3_ENDPOINT" "a.txt" "$work/body" "$work/out")
extra_args=()
check "If-None-Match: * on an existing key" 412 "$status"
check "failed precondition as SQLSTATE" 40001 "$("$probe" failure "$status" < "$work/out" | cut -f1)"

# The same through the static libcurl on AWS-LC: TLS to the server's own
# CA, a key with a dot segment sent as it is, an upload signed with its
# body's hash.
export S3_CA_FILE S3_ENDPOINT S3_ENDPOINT_TLS
fetched=$("$probe" fetch GET "$S3_ENDPOINT_TLS" path "$bucket" "" list-type=2 encoding-type=url)
check "listing through libcurl over TLS" 200 "$(head -n1 <<< "$fetched")"
check "listing through libcurl is the same" "$listing" \
    "$(tail -n +2 <<< "$fetched" | "$probe" list | grep -v -e '^truncated' -e '^complete')"
fetched=$("$probe" fetch GET "$S3_ENDPOINT_TLS" path "$bucket" "dots/a/../b")
check "GET dots/a/../b through libcurl" "200 body of dots/a/../b" "$(head -n1 <<< "$fetched") $(tail -n +2 <<< "$fetched")"
keys+=("up/loaded")
check "PUT through libcurl" 200 "$(printf 'uploaded body' | "$probe" fetch PUT "$S3_ENDPOINT_TLS" path "$bucket" up/loaded | head -n1)"
check "body of the upload" 200 "$(request GET "$S3_ENDPOINT" up/loaded /dev/null "$work/out")"
check "the upload's content" "uploaded body" "$(cat "$work/out")"
check "a certificate of an unknown CA is refused" "error: transfer failed: SSL peer certificate or SSH remote key was not OK" \
    "$(S3_CA_FILE=/etc/ssl/certs/ca-certificates.crt "$probe" fetch GET "$S3_ENDPOINT_TLS" path "$bucket" "" 2>&1 >/dev/null)"
# The upload is not part of the listing compared after a restart.
request DELETE "$S3_ENDPOINT" up/loaded /dev/null "$work/out" >/dev/null

# The object-store client on the same bucket (it removes what it makes).
keys+=(mp/obj mp/aborted)
if client_out=$("$probe" client "$bucket" <<< "$expected" 2>&1); then status=0; else status=$?; fi
printf '%s\n' "$client_out" | sed 's/^/  client: /' >&2
check "the client's checks" 0 "$status"

if [ "$restart" -eq 1 ]; then
    "$OSTREL_ROOT/scripts/stop-s3.sh"
    "$OSTREL_ROOT/scripts/start-s3.sh" >/dev/null
    check "the objects survive a restart" "$listing" "$(list_all "$S3_ENDPOINT" start-after)"
fi

[ "$failures" -eq 0 ] || die "$failures check(s) failed"
log "all checks passed"
