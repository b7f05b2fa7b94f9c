#!/usr/bin/env bash
# Builds AWS-LC's FIPS module as a symbol-prefixed shared libcrypto from the C
# sources that Debian ships in librust-aws-lc-sys-dev, and caches the installed
# prefix outside the clone, keyed by package version and build flags. Prints
# the prefix on stdout.
#
#   scripts/setup-awslc.sh
#
# The result is AWS-LC's FIPS build mode compiled from source, not a
# certified binary module.
set -euo pipefail
. "$(dirname "$0")/common.sh"

package=librust-aws-lc-sys-dev
tools="$OSTREL_ROOT/scripts/awslc"

# FIPS needs the shared build (the static one relies on tools the source
# package lacks). No LTO and no per-function sections: the module's code and
# read-only data must stay in the sections its linker script gathers.
cmake_flags=(
    -DCMAKE_BUILD_TYPE=Release
    -DFIPS=1 -DBUILD_SHARED_LIBS=1
    -DENABLE_PRE_SONAME_BUILD=OFF
    -DBUILD_TESTING=OFF -DBUILD_TOOL=OFF -DBUILD_LIBSSL=OFF
    -DENABLE_SOURCE_MODIFICATION=OFF
    -DCMAKE_INSTALL_LIBDIR=lib
)
# The library is loaded next to the server's own OpenSSL. Binding its internal
# references at link time and exporting nothing but prefixed names keeps any
# other copy of these symbols from being bound into the module.
link_flags="-Wl,-Bsymbolic -Wl,--version-script=<exports.map>"

install_build_packages

# Which version does Debian ship now? Resolved from the signed index, so the
# cache follows sid when it moves on.
resolve_package() {
    private_apt_update
    (cd /tmp && private_apt download --print-uris "$package" 2>/dev/null) | head -n1
}
line=$( (resolve_package) ) || line=""
file=$(echo "$line" | awk '{print $2}')
if [[ ! "$file" =~ ^${package}_(.+)_[a-z0-9]+\.deb$ ]]; then
    # Offline or the index is unreachable: a finished build will do.
    fallback=$(ls -1dt "$OSTREL_CACHE"/awslc-*/.complete 2>/dev/null | head -n1 || true)
    [ -n "$fallback" ] || die "could not resolve $package from Debian's index (sid)"
    log "could not resolve $package; using the cached build $(dirname "$fallback")"
    dirname "$fallback"
    exit 0
fi
version=${BASH_REMATCH[1]//%3a/:}

key=$( { printf '%s\n' "${cmake_flags[@]}" "$link_flags"; cat "$tools/fake-go" "$tools/inject_hash.py"; } \
       | sha256sum | cut -c1-8)
prefix="$OSTREL_CACHE/awslc-${version//:/_}-$key"
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

src="$OSTREL_CACHE/src"
mkdir -p "$src"
deb="$src/$file"
if [ ! -f "$deb" ]; then
    log "downloading $package $version"
    # apt checks the file against the hash in the signed index.
    (cd "$src" && private_apt download "$package=$version" >/dev/null) \
        || die "apt-get download $package=$version failed"
    [ -f "$deb" ] || die "apt-get download did not produce $deb"
fi

build=$(mktemp -d "$src/build-awslc-XXXXXX")
trap 'rm -rf "$build"' EXIT
dpkg-deb -x "$deb" "$build/pkg"

# Find the C tree and the symbol prefix. Each check names what moved, so a
# new package layout fails here rather than deep inside the build.
layout() { die "unexpected layout of $package $version: $*"; }
shopt -s nullglob
crates=("$build"/pkg/usr/share/cargo/registry/aws-lc-sys-*/)
shopt -u nullglob
[ ${#crates[@]} -eq 1 ] || layout "expected one usr/share/cargo/registry/aws-lc-sys-*/ directory, found ${#crates[@]}"
crate=${crates[0]%/}
ctree="$crate/aws-lc"
prefix_headers="$crate/generated-include"
for f in CMakeLists.txt crypto/fipsmodule/bcm.c crypto/fipsmodule/fips_shared_support.c \
         crypto/fipsmodule/gcc_fips_shared.lds generated-src/err_data.c; do
    [ -f "$ctree/$f" ] || layout "missing aws-lc/$f"
done
prefix_header="$prefix_headers/openssl/boringssl_prefix_symbols.h"
[ -f "$prefix_header" ] || layout "missing generated-include/openssl/boringssl_prefix_symbols.h"
symbol_prefix=$(sed -nE 's/^#define BORINGSSL_PREFIX ([A-Za-z_][A-Za-z0-9_]*)\s*$/\1/p' "$prefix_header" | head -n1)
[ -n "$symbol_prefix" ] || layout "no BORINGSSL_PREFIX definition in the prefix header"
awslc_version=$(sed -nE 's/^set\(SOFTWARE_VERSION "([0-9.]+)"\)/\1/p' "$ctree/CMakeLists.txt")
[ -n "$awslc_version" ] || layout "no SOFTWARE_VERSION in aws-lc/CMakeLists.txt"
grep -q '0xae, 0x2c, 0xea, 0x2a, 0xbd, 0xa6, 0xf3, 0xec' "$ctree/crypto/fipsmodule/fips_shared_support.c" \
    || layout "the integrity-hash placeholder in fips_shared_support.c changed"
grep -q 'BORINGSSL_bcm_text_hash' "$ctree/crypto/fipsmodule/fips_shared_support.c" \
    || layout "BORINGSSL_bcm_text_hash is no longer defined in fips_shared_support.c"

printf '{\n  global: %s_*;\n  local: *;\n};\n' "$symbol_prefix" > "$build/exports.map"

log "building AWS-LC $awslc_version FIPS ($package $version, prefix $symbol_prefix) into $prefix"
jobs=$(nproc); [ "$jobs" -le 2 ] || jobs=2
started=$(date +%s)
env -u CFLAGS -u CXXFLAGS -u LDFLAGS -u CPPFLAGS \
    cmake -G Ninja -S "$ctree" -B "$build/out" "${cmake_flags[@]}" \
    -DBORINGSSL_PREFIX="$symbol_prefix" -DBORINGSSL_PREFIX_HEADERS="$prefix_headers" \
    -DGO_EXECUTABLE="$tools/fake-go" \
    -DCMAKE_SHARED_LINKER_FLAGS="${link_flags/<exports.map>/$build/exports.map}" \
    -DCMAKE_INSTALL_PREFIX="$prefix" >"$build/configure.log" 2>&1 \
    || { tail -n 40 "$build/configure.log" >&2; die "configuring AWS-LC failed"; }
ninja -C "$build/out" -j"$jobs" >"$build/build.log" 2>&1 \
    || { tail -n 40 "$build/build.log" >&2; die "building AWS-LC failed"; }
grep -q '^inject_hash: .*: module hash ' "$build/build.log" \
    || die "the build finished without injecting the module hash"
seconds=$(( $(date +%s) - started ))

rm -rf "$prefix"
ninja -C "$build/out" install >"$build/install.log" 2>&1 \
    || { tail -n 40 "$build/install.log" >&2; die "installing AWS-LC failed"; }
# Drop the OpenSSL-named aliases the install adds (libssl was not built and
# libcrypto.so would shadow the system's OpenSSL for anyone passing -L here).
rm -f "$prefix/lib/libcrypto.so" "$prefix/lib/libssl.so" "$prefix/lib/pkgconfig/openssl.pc" \
      "$prefix/lib/pkgconfig/libssl-awslc.pc" "$prefix/lib/pkgconfig/aws-lc.pc"
lib="$prefix/lib/libcrypto-awslc.so.0"
[ -f "$lib" ] || die "the install did not produce $lib"

# Check what was built: only prefixed names exported, and the module loads,
# passes its integrity test and its known-answer tests.
unprefixed=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v "^${symbol_prefix}_" | grep -v '^$' || true)
[ -z "$unprefixed" ] || die "$lib exports unprefixed symbols: $(echo "$unprefixed" | head -n5 | tr '\n' ' ')"
cat > "$build/check.c" <<'C'
#include <openssl/base.h>
#include <openssl/crypto.h>
#include <openssl/service_indicator.h>
#include <stdio.h>
int main(void) {
    printf("%s fips_mode=%d self_test=%d\n", awslc_version_string(), FIPS_mode(), BORINGSSL_self_test());
    return 0;
}
C
cc -Wall -Werror -DBORINGSSL_FIPS -I"$prefix/include" "$build/check.c" -o "$build/check" \
   -L"$prefix/lib" -lcrypto-awslc -Wl,-rpath,"$prefix/lib" \
    || die "a test program does not compile against $prefix"
check=$("$build/check") || die "the FIPS module failed its start-up checks"
[ "$check" = "AWS-LC FIPS $awslc_version fips_mode=1 self_test=1" ] \
    || die "unexpected FIPS status: $check"

cat > "$prefix/awslc-build.txt" <<INFO
debian_package=$package
debian_version=$version
awslc_version=$awslc_version
symbol_prefix=$symbol_prefix
build_seconds=$seconds
INFO
touch "$prefix/.complete"
log "AWS-LC $awslc_version FIPS built in ${seconds}s: $check"
echo "$prefix"
