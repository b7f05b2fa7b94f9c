#!/usr/bin/env bash
# Installs what the local S3 server of the tests needs: Ceph 16.2's monitor,
# OSD, radosgw and command-line tools from the Debian archive of the
# machine's apt sources, and the tools the start script uses (curl for
# readiness checks, openssl for the certificate). Prints the Ceph version.
#
#   scripts/setup-ceph.sh
set -euo pipefail
. "$(dirname "$0")/common.sh"

[ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null || die "installing packages needs root or sudo"
started=$(date +%s)
install_debian_packages --no-install-recommends ceph-mon ceph-osd radosgw ceph-common curl openssl python3
for tool in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph; do
    command -v "$tool" >/dev/null || die "$tool is missing after the install"
done
version=$(ceph-mon --version | sed -n 's/^ceph version \([0-9][0-9.]*\).*/\1/p')
case "$version" in
    16.2.*) ;;
    *) die "expected Ceph 16.2 from the Debian 12 archive, found '${version:-nothing}'" ;;
esac
seconds=$(( $(date +%s) - started ))
[ "$seconds" -lt 2 ] || log "Ceph $version ready in ${seconds}s"
echo "$version"
