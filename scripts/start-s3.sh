#!/usr/bin/env bash
# Starts the local S3 server of the tests: a one-node Ceph cluster on
# loopback (one monitor, one OSD, radosgw's beast frontend over HTTP and
# HTTPS with a self-signed certificate made here) and an S3 user. Writes the
# endpoints and the user's keys to an env file in the state directory and
# prints its path on stdout:
#
#   . "$(scripts/start-s3.sh)"     # S3_ENDPOINT, S3_ENDPOINT_TLS, S3_CA_FILE,
#                                  # S3_REGION, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY
#   scripts/stop-s3.sh [--purge]
#
# Idempotent: what runs is left alone, what is missing is made or started;
# the data survives a stop. Runs as root (the daemons run as root, from the
# state directory). Settings, read when the state directory is first made:
#   OSTREL_S3_DIR     state directory (default: $OSTREL_CACHE/s3)
#   OSTREL_S3_STORE   memstore (default; in memory, saved on a clean stop)
#                     or bluestore (a sparse 10 GB file)
#   OSTREL_S3_PORTS   "MON HTTP HTTPS" (default "56889 57580 57543"; a port
#                     that is taken is replaced by a free one)
set -euo pipefail
. "$(dirname "$0")/common.sh"

DIR=${OSTREL_S3_DIR:-$OSTREL_CACHE/s3}
CONF=$DIR/ceph.conf
S3_USER=ostrel
[ "$(id -u)" -eq 0 ] || die "start-s3.sh runs as root (the Ceph daemons run as root from $DIR)"
t_start=$(date +%s.%N)
elapsed() { python3 -c "import time; print(f'{time.time() - $t_start:.1f}')"; }
phase() { log "s3: $(elapsed)s $*"; }

"$OSTREL_ROOT/scripts/setup-ceph.sh" >/dev/null

# ---- helpers ----------------------------------------------------------------
ceph_() { timeout 60 ceph -c "$CONF" --connect-timeout 20 "$@"; }
# The pid of daemon NAME (mon.a, osd.0, client.rgw.a) when it runs with this
# directory's configuration; empty otherwise.
running_pid() {
    local file=$DIR/run/$1.pid pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file" 2>/dev/null) || return 0
    [[ "$pid" =~ ^[0-9]+$ ]] || return 0
    [ -r "/proc/$pid/cmdline" ] || return 0
    if tr '\0' ' ' < "/proc/$pid/cmdline" | grep -qF -- "-c $CONF "; then echo "$pid"; fi
    return 0
}
wait_for() {  # SECONDS WHAT COMMAND...
    local seconds=$1 what=$2
    shift 2
    local until=$(( $(date +%s) + seconds ))
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$until" ] || die "timed out after ${seconds}s waiting for $what (logs: $DIR/log)"
        sleep 0.5
    done
}
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# ---- configuration (once) -----------------------------------------------------
mkdir -p "$DIR"/{run,log,tls}
# Others may reach the certificate (the server user reads it in TLS tests),
# never list the directory; keys and the env file are mode 600.
chmod 711 "$DIR"
if [ ! -f "$CONF" ]; then
    store=${OSTREL_S3_STORE:-memstore}
    case "$store" in memstore|bluestore) ;; *) die "OSTREL_S3_STORE must be memstore or bluestore" ;; esac
    read -r mon_port http_port https_port <<< "${OSTREL_S3_PORTS:-56889 57580 57543}"
    for var in mon_port http_port https_port; do
        [[ "${!var}" =~ ^[0-9]+$ ]] || die "OSTREL_S3_PORTS must be three port numbers"
        port_free "${!var}" || printf -v "$var" '%s' "$(free_port)"
    done
    if [ "$store" = memstore ]; then
        # memstore saves its objects to the OSD's directory only on an
        # orderly unmount, which the default fast shutdown skips.
        store_conf="memstore device bytes = 4294967296
osd fast shutdown = false"
    else
        store_conf="bluestore block create = true
bluestore block size = 10737418240
bluestore block path = $DIR/osd.\$id/block.file
bluestore fsck on mount = false
bluestore cache autotune = false
bluestore cache size = 134217728
osd memory target = 939524096"
    fi
    cat > "$CONF.tmp" <<CONF
# Written by start-s3.sh.
[global]
fsid = $(cat /proc/sys/kernel/random/uuid)
mon host = [v2:127.0.0.1:$mon_port]
mon initial members = a
public addr = 127.0.0.1
ms bind ipv6 = false
ms bind msgr1 = false
auth cluster required = none
auth service required = none
auth client required = none
auth allow insecure global id reclaim = false
run dir = $DIR/run
pid file = $DIR/run/\$name.pid
admin socket = $DIR/run/\$name.asok
log file = $DIR/log/\$name.log
crash dir = $DIR/crash
keyring = /dev/null
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
mon warn on insecure global id reclaim allowed = false
mon data avail warn = 2
mon data avail crit = 1
mon max pg per osd = 1000

[mon]
mon data = $DIR/mon.\$id

[osd]
osd data = $DIR/osd.\$id
osd objectstore = $store
$store_conf
osd max object name len = 460
osd max object namespace len = 64
osd op num shards = 1
osd op num threads per shard = 2

[client.rgw.a]
# With authentication off the gateway still asks for a "secure" monitor
# connection by default and waits 300 s for it; crc mode works on loopback.
ms mon client mode = crc
rgw frontends = beast endpoint=127.0.0.1:$http_port ssl_endpoint=127.0.0.1:$https_port ssl_certificate=$DIR/tls/rgw.crt ssl_private_key=$DIR/tls/rgw.key tcp_nodelay=1
rgw data = $DIR/rgw.a
rgw thread pool size = 64
rgw enable usage log = false
rgw gc obj min wait = 60
CONF
    echo "$mon_port $http_port $https_port" > "$DIR/ports"
    mv "$CONF.tmp" "$CONF"
fi
# The gateway writes an answer's head and body separately; with Nagle's
# algorithm on its sockets the body then waits for the client's delayed
# acknowledgement (about 40 ms per answer). Configurations made before this
# option was added get it here; a running gateway reads it at its next start.
if ! grep -q '^rgw frontends = .*tcp_nodelay=1' "$CONF"; then
    sed -i 's/^\(rgw frontends = beast .*\)$/\1 tcp_nodelay=1/' "$CONF"
fi
read -r mon_port http_port https_port < "$DIR/ports"
store=$(sed -n 's/^osd objectstore = //p' "$CONF")
fsid=$(sed -n 's/^fsid = //p' "$CONF")

# A self-signed certificate for 127.0.0.1 and localhost, its own CA.
if [ ! -s "$DIR/tls/rgw.crt" ]; then
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -keyout "$DIR/tls/rgw.key.tmp" -out "$DIR/tls/rgw.crt.tmp" 2>/dev/null) \
        || die "openssl could not make the certificate"
    chmod 644 "$DIR/tls/rgw.crt.tmp"
    mv "$DIR/tls/rgw.key.tmp" "$DIR/tls/rgw.key"
    mv "$DIR/tls/rgw.crt.tmp" "$DIR/tls/rgw.crt"
fi

# ---- monitor ----------------------------------------------------------------
if [ ! -f "$DIR/mon.a/.made" ]; then
    rm -rf "$DIR/mon.a"
    monmaptool --create --clobber --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$DIR/monmap" >/dev/null
    ceph-mon -c "$CONF" --mkfs -i a --monmap "$DIR/monmap" >/dev/null 2>&1 \
        || die "ceph-mon --mkfs failed (see $DIR/log/mon.a.log)"
    touch "$DIR/mon.a/.made"
fi
if [ -z "$(running_pid mon.a)" ]; then
    port_free "$mon_port" || die "port $mon_port (monitor) is taken by another process"
    ceph-mon -c "$CONF" -i a >>"$DIR/log/mon.a.out" 2>&1
fi
wait_for 60 "the monitor" ceph_ mon stat
phase "monitor up"

# ---- OSD --------------------------------------------------------------------
if [ ! -f "$DIR/osd.0/.made" ]; then
    rm -rf "$DIR/osd.0"
    mkdir -p "$DIR/osd.0"
    if ! ceph_ osd ls | grep -qx 0; then
        uuid=$(cat /proc/sys/kernel/random/uuid)
        id=$(ceph_ osd new "$uuid")
        [ "$id" = 0 ] || die "the monitor gave OSD id $id, expected 0"
    else
        uuid=$(ceph_ osd dump --format json |
               python3 -c 'import json, sys; print([o["uuid"] for o in json.load(sys.stdin)["osds"] if o["osd"] == 0][0])')
    fi
    ceph-osd -c "$CONF" -i 0 --mkfs --osd-uuid "$uuid" >/dev/null 2>&1 \
        || die "ceph-osd --mkfs failed (see $DIR/log/osd.0.log)"
    touch "$DIR/osd.0/.made"
fi
if [ -z "$(running_pid osd.0)" ]; then
    ceph-osd -c "$CONF" -i 0 >>"$DIR/log/osd.0.out" 2>&1
fi
# No grep -q: grep must read everything, or ceph dies of SIGPIPE under pipefail.
osd_up() { ceph_ osd dump | grep '^osd.0 up' >/dev/null; }
wait_for 120 "osd.0 to come up" osd_up
phase "osd.0 up ($store)"

# ---- radosgw ----------------------------------------------------------------
mkdir -p "$DIR/rgw.a"
if [ -z "$(running_pid client.rgw.a)" ]; then
    port_free "$http_port" || die "port $http_port (HTTP) is taken by another process"
    port_free "$https_port" || die "port $https_port (HTTPS) is taken by another process"
    radosgw -c "$CONF" -n client.rgw.a >>"$DIR/log/client.rgw.a.out" 2>&1
fi
wait_for 180 "radosgw on 127.0.0.1:$http_port" curl -sf -o /dev/null "http://127.0.0.1:$http_port/"
wait_for 30 "radosgw on 127.0.0.1:$https_port" \
    curl -sf -o /dev/null --cacert "$DIR/tls/rgw.crt" "https://127.0.0.1:$https_port/"
phase "radosgw answers on $http_port (HTTP) and $https_port (HTTPS)"

# ---- the S3 user ------------------------------------------------------------
# Its keys are kept (mode 600) once known, so that a rerun need not start
# radosgw-admin.
rgw_admin() { timeout 60 radosgw-admin -c "$CONF" -n client.rgw.a "$@" 2>/dev/null; }
keys=$DIR/user.$S3_USER
if [ ! -s "$keys" ]; then
    if ! info=$(rgw_admin user info --uid="$S3_USER"); then
        access=$(head -c 15 /dev/urandom | base32 | tr -d '=' | head -c 20)
        secret=$(head -c 30 /dev/urandom | base64 | tr -d '=+/' | head -c 40)
        info=$(rgw_admin user create --uid="$S3_USER" --display-name="$S3_USER" \
               --access-key="$access" --secret-key="$secret") || die "radosgw-admin user create failed"
    fi
    (umask 077 && python3 -c 'import json, sys; k = json.load(sys.stdin)["keys"][0]; print(k["access_key"], k["secret_key"])' \
        <<< "$info" > "$keys.tmp") && mv "$keys.tmp" "$keys"
fi
read -r access secret < "$keys"

(umask 077 && cat > "$DIR/s3.env.tmp" <<ENV
S3_ENDPOINT=http://127.0.0.1:$http_port
S3_ENDPOINT_TLS=https://127.0.0.1:$https_port
S3_CA_FILE=$DIR/tls/rgw.crt
S3_REGION=default
AWS_ACCESS_KEY_ID=$access
AWS_SECRET_ACCESS_KEY=$secret
ENV
) && mv "$DIR/s3.env.tmp" "$DIR/s3.env"

seconds=$(elapsed)
echo "$seconds" > "$DIR/start-seconds"
log "s3: ready in ${seconds}s (mon $(running_pid mon.a), osd $(running_pid osd.0), rgw $(running_pid client.rgw.a)); $DIR/s3.env"
echo "$DIR/s3.env"
