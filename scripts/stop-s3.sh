#!/usr/bin/env bash
# Stops the local S3 server that scripts/start-s3.sh started: radosgw, then
# the OSD, then the monitor. Each is found by its own pid file in the state
# directory and signalled only while that pid runs with the directory's
# ceph.conf on its command line (never by name): SIGTERM, then SIGKILL after
# 30 s. The OSD's orderly stop is what saves a memstore's objects.
#
#   scripts/stop-s3.sh           # stop; the data stays for the next start
#   scripts/stop-s3.sh --purge   # stop and remove the state directory
set -euo pipefail
. "$(dirname "$0")/common.sh"

DIR=${OSTREL_S3_DIR:-$OSTREL_CACHE/s3}
CONF=$DIR/ceph.conf
purge=0
case "${1:-}" in
    --purge) purge=1 ;;
    "") ;;
    *) die "usage: $0 [--purge]" ;;
esac
[ "$(id -u)" -eq 0 ] || die "stop-s3.sh runs as root, as start-s3.sh does"

ours() {  # PID: does it run with this directory's configuration?
    [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' < "/proc/$1/cmdline" | grep -qF -- "-c $CONF "
}
# The start time of PID (clock ticks since boot), empty once it is gone.
# A process that is exiting has lost its command line but not its entry in
# /proc; the OSD is still saving its store then, so the wait is for the
# entry, with the start time telling a reused pid apart.
start_time() { sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }

stop_one() {
    local name=$1 file=$DIR/run/$1.pid pid started i
    [ -f "$file" ] || return 0
    pid=$(cat "$file" 2>/dev/null || true)
    if ! [[ "$pid" =~ ^[0-9]+$ ]] || ! ours "$pid"; then
        log "s3: $name is not running"
        rm -f "$file"
        return 0
    fi
    started=$(start_time "$pid")
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 60); do
        [ "$(start_time "$pid")" = "$started" ] || break
        sleep 0.5
    done
    if [ "$(start_time "$pid")" = "$started" ]; then
        log "s3: $name (pid $pid) ignored SIGTERM for 30 s; sending SIGKILL"
        kill -KILL "$pid" 2>/dev/null || true
        while [ "$(start_time "$pid")" = "$started" ]; do sleep 0.2; done
    fi
    rm -f "$file"
    log "s3: stopped $name (pid $pid)"
}

if [ -d "$DIR/run" ]; then
    stop_one client.rgw.a
    stop_one osd.0
    stop_one mon.a
fi
if [ "$purge" -eq 1 ] && [ -d "$DIR" ]; then
    # Only a directory this script's partner made: it holds its ceph.conf.
    [ -f "$CONF" ] || [ -z "$(ls -A "$DIR")" ] || die "$DIR does not look like a start-s3.sh state directory; not removed"
    rm -rf "$DIR"
    log "s3: removed $DIR"
fi
