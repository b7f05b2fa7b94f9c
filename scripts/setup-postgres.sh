#!/usr/bin/env bash
# Builds PostgreSQL 18 from the upstream tarball carried by Debian's source
# package and caches the installed prefix outside the clone, keyed by version
# and configure flags. Prints the path of the cached pg_config on stdout.
#
#   scripts/setup-postgres.sh [debug|release]
#
# debug (default): assertions and debug info, the server the tests use.
# release: an optimised build without assertions, for benchmarks only.
set -euo pipefail
. "$(dirname "$0")/common.sh"

flavour=${1:-debug}
case "$flavour" in
    debug)   flags="--enable-debug --enable-cassert --enable-tap-tests" ;;
    release) flags="" ;;
    *) die "unknown build flavour '$flavour' (debug or release)" ;;
esac
flags="--with-openssl --with-icu --with-readline --with-zlib $flags"

install_build_packages

key=$(echo "$flags" | sha256sum | cut -c1-8)

# Resolve the current 18.x tarball from Debian's signed source index.
resolve_tarball() {
    private_apt_update
    (cd /tmp && private_apt source --print-uris postgresql-18 2>/dev/null) \
        | grep -E "\.orig\.tar\.(bz2|gz|xz)'" | head -n1
}
line=$( (resolve_tarball) ) || line=""
file=$(echo "$line" | awk '{print $2}')
if [[ ! "$file" =~ ^postgresql-18_(18\.[0-9]+)\.orig\.tar ]]; then
    # Offline or the index is unreachable: a finished build will do.
    fallback=$(ls -1dt "$OSTREL_CACHE"/pg-18.*-"$flavour-$key"/.complete 2>/dev/null | head -n1 || true)
    [ -n "$fallback" ] || die "could not resolve the postgresql-18 source tarball from Debian's index"
    log "could not resolve postgresql-18; using the cached build $(dirname "$fallback")"
    echo "$(dirname "$fallback")/bin/pg_config"
    exit 0
fi
version=${BASH_REMATCH[1]}
uri=$(echo "$line" | awk '{print $1}' | tr -d "'")
hash=$(echo "$line" | awk '{print $4}')

prefix="$OSTREL_CACHE/pg-$version-$flavour-$key"
if [ -x "$prefix/bin/pg_config" ] && [ -f "$prefix/.complete" ]; then
    echo "$prefix/bin/pg_config"
    exit 0
fi

log "building PostgreSQL $version ($flavour) into $prefix"
src="$OSTREL_CACHE/src"
mkdir -p "$src"
tarball="$src/$file"
if [ ! -f "$tarball" ]; then
    "$(apt_helper)" download-file "$uri" "$tarball.part" "$hash" >/dev/null \
        || die "download of $uri failed or did not match $hash"
    mv "$tarball.part" "$tarball"
fi
# A pristine source tree stays beside the tarball for reading the server's
# code; the build itself runs in a scratch copy.
if [ ! -d "$src/postgresql-$version" ]; then
    mkdir -p "$src/postgresql-$version.part"
    tar -xf "$tarball" -C "$src/postgresql-$version.part" --strip-components=1
    mv "$src/postgresql-$version.part" "$src/postgresql-$version"
fi
build=$(mktemp -d "$src/build-pg-XXXXXX")
trap 'rm -rf "$build"' EXIT
tar -xf "$tarball" -C "$build" --strip-components=1
cd "$build"
# shellcheck disable=SC2086
./configure --prefix="$prefix" $flags >configure.log 2>&1 \
    || { tail -n 40 configure.log >&2; die "configure failed"; }
make -j"$(nproc)" -s >make.log 2>&1 || { tail -n 40 make.log >&2; die "make failed"; }
make -C contrib -j"$(nproc)" -s >>make.log 2>&1 || { tail -n 40 make.log >&2; die "make contrib failed"; }
rm -rf "$prefix"
make -s install >>make.log 2>&1 && make -C contrib -s install >>make.log 2>&1 \
    || { tail -n 40 make.log >&2; die "make install failed"; }
# pg_regress is needed by extension test suites; keep it in the prefix.
touch "$prefix/.complete"
echo "$prefix/bin/pg_config"
