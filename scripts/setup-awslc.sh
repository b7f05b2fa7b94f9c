#!/usr/bin/env bash
# Builds AWS-LC's FIPS module as a symbol-prefixed shared libcrypto from the C
# sources that Debian ships in librust-aws-lc-sys-dev, and caches the installed
# prefix outside the clone, keyed by package version and build flags. Prints
# the prefix on stdout.
#
#   scripts/setup-awslc.sh
#   scripts/setup-awslc.sh --ssl
#
# With --ssl it also builds AWS-LC's TLS library from the same sources, as a
# static, position-independent archive that calls into the FIPS module above,
# and prints its directory instead (DIR/lib/libssl-awslc.a, DIR/include). It
# lives inside the module's prefix under its own key, so the module's build
# and cache are the same with or without it. The package's symbol prefix
# header names libcrypto's symbols only; the TLS library is compiled once to
# list the names it defines without the prefix, then again with a header
# that prefixes those too. Link the archive with -Wl,--exclude-libs so that
# none of its names is exported.
#
# The result is AWS-LC's FIPS build mode compiled from source, not a
# certified binary module.
set -euo pipefail
. "$(dirname "$0")/common.sh"

with_ssl=0
case "${1:-}" in
    --ssl) with_ssl=1 ;;
    "") ;;
    *) die "usage: $0 [--ssl]" ;;
esac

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

# The TLS library: the module's flags with libssl on; only its objects are
# built. The source of build_ssl is part of its cache key.
ssl_flags=("${cmake_flags[@]/-DBUILD_LIBSSL=OFF/-DBUILD_LIBSSL=ON}")

# Builds the TLS library for the module in PREFIX from the package DEB into
# PREFIX/ssl-KEY (once) and prints that directory.
#   build_ssl PREFIX DEB
build_ssl() {
    local prefix=$1 deb=$2 key out work crate symbol_prefix objects started
    key=$( { printf '%s\n' "${ssl_flags[@]}"; declare -f build_ssl; cat "$tools/fake-go"; } | sha256sum | cut -c1-8)
    out="$prefix/ssl-$key"
    if [ -f "$out/.complete" ]; then
        echo "$out"
        return
    fi
    [ -f "$deb" ] || die "the package $deb of the module in $prefix is no longer cached"
    symbol_prefix=$(sed -n 's/^symbol_prefix=//p' "$prefix/awslc-build.txt")
    [ -n "$symbol_prefix" ] || die "no symbol_prefix in $prefix/awslc-build.txt"
    work=$(mktemp -d "$OSTREL_CACHE/src/build-awslc-ssl-XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -rf '$work'" EXIT
    dpkg-deb -x "$deb" "$work/pkg"
    crate=$(ls -d "$work"/pkg/usr/share/cargo/registry/aws-lc-sys-*/ | head -n1)
    crate=${crate%/}
    cmp -s "$crate/generated-include/openssl/boringssl_prefix_symbols.h" \
        "$prefix/include/openssl/boringssl_prefix_symbols.h" \
        || die "the prefix header of $deb differs from the one $prefix was built with"
    log "building AWS-LC's TLS library for $prefix (two passes)"
    started=$(date +%s)
    # Configures BUILD with the prefix headers in HEADERS and compiles the
    # TLS library's objects.
    compile_ssl() {
        env -u CFLAGS -u CXXFLAGS -u LDFLAGS -u CPPFLAGS \
            cmake -G Ninja -S "$crate/aws-lc" -B "$1" "${ssl_flags[@]}" \
            -DBORINGSSL_PREFIX="$symbol_prefix" -DBORINGSSL_PREFIX_HEADERS="$2" \
            -DGO_EXECUTABLE="$tools/fake-go" >"$1.configure.log" 2>&1 \
            || { tail -n 40 "$1.configure.log" >&2; die "configuring AWS-LC's TLS library failed"; }
        mapfile -t objects < <(ninja -C "$1" -t targets all | sed -n 's|^\(ssl/CMakeFiles/ssl\.dir/.*\.o\):.*|\1|p')
        [ ${#objects[@]} -gt 10 ] || die "found ${#objects[@]} objects of the TLS library in the build"
        ninja -C "$1" -j2 "${objects[@]}" >"$1.build.log" 2>&1 \
            || { tail -n 40 "$1.build.log" >&2; die "building AWS-LC's TLS library failed"; }
    }
    # Defined global names of the objects in BUILD that lack the prefix.
    unprefixed() {
        nm --defined-only --extern-only "$1"/ssl/CMakeFiles/ssl.dir/*.o | awk 'NF == 3 {print $3}' \
            | grep -v "^${symbol_prefix}_" | sort -u || true
    }
    # Pass 1: the package's header. C names as they are; C++ functions at
    # file scope by their identifier (members of the library's namespace
    # carry the prefix already, members of its structures stay unprefixed and
    # are hidden when linking).
    compile_ssl "$work/b1" "$crate/generated-include"
    unprefixed "$work/b1" > "$work/pass1.txt"
    { grep -v '^_Z' "$work/pass1.txt" || true
      grep '^_Z[0-9]' "$work/pass1.txt" | c++filt | grep -v '::' | sed 's/(.*//' || true
    } | sort -u > "$work/names.txt"
    [ -s "$work/names.txt" ] || die "pass 1 found no unprefixed names in the TLS library"
    cp -a "$crate/generated-include" "$work/prefix-include"
    local header="$work/prefix-include/openssl/boringssl_prefix_symbols.h"
    python3 - "$header" "$work/names.txt" <<'PY'
import sys
path, names = sys.argv[1], open(sys.argv[2]).read().split()
text = open(path).read()
have = {line.split()[1] for line in text.splitlines()
        if line.startswith('#define ') and 'BORINGSSL_ADD_PREFIX(BORINGSSL_PREFIX,' in line}
add = ''.join(f'#define {n} BORINGSSL_ADD_PREFIX(BORINGSSL_PREFIX, {n})\n' for n in names if n not in have)
end = text.rindex('#endif')
open(path, 'w').write(text[:end] + '// The TLS library\'s own names.\n' + add + '\n' + text[end:])
PY
    # Pass 2: every C name now carries the prefix.
    compile_ssl "$work/b2" "$work/prefix-include"
    local left
    left=$(unprefixed "$work/b2" | grep -v '^_Z' || true)
    [ -z "$left" ] || die "the TLS library still defines unprefixed names: $(echo "$left" | head -n5 | tr '\n' ' ')"

    rm -rf "$out"
    mkdir -p "$out/lib"
    cp -a "$prefix/include" "$out/include"
    cp "$header" "$out/include/openssl/boringssl_prefix_symbols.h"
    ar rcsD "$out/lib/libssl-awslc.a" "$work"/b2/ssl/CMakeFiles/ssl.dir/*.o
    # A TLS context on the module: the archive links against the shared
    # module and works in FIPS mode.
    cat > "$work/check.cc" <<'CC'
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <stdio.h>
int main() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    int ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
    SSL* ssl = ok ? SSL_new(ctx) : nullptr;
    printf("%s fips_mode=%d ssl=%d\n", OpenSSL_version(OPENSSL_VERSION), FIPS_mode(), ssl != nullptr);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ssl != nullptr ? 0 : 1;
}
CC
    c++ -Wall -Werror -DBORINGSSL_FIPS -I"$out/include" "$work/check.cc" -o "$work/check" \
        "$out/lib/libssl-awslc.a" -L"$prefix/lib" -lcrypto-awslc -Wl,-rpath,"$prefix/lib" \
        || die "a test program does not link against $out/lib/libssl-awslc.a"
    local check
    check=$("$work/check") || die "the TLS library's test program failed: $check"
    [[ "$check" == *" fips_mode=1 ssl=1" ]] || die "unexpected TLS library status: $check"
    cat > "$out/ssl-build.txt" <<INFO
symbol_prefix=$symbol_prefix
names_prefixed=$(wc -l < "$work/names.txt")
build_seconds=$(( $(date +%s) - started ))
check=$check
INFO
    touch "$out/.complete"
    log "AWS-LC's TLS library built in $(( $(date +%s) - started ))s: $check"
    rm -rf "$work"
    trap - EXIT
    echo "$out"
}

# Prints what was asked for: the module's prefix, or with --ssl the TLS
# library's directory; then the script ends.
#   finish PREFIX DEB
finish() {
    if [ "$with_ssl" -eq 1 ]; then build_ssl "$1" "$2"; else echo "$1"; fi
    exit 0
}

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
    fallback=$(dirname "$fallback")
    finish "$fallback" "$(ls -1 "$OSTREL_CACHE/src/${package}_$(sed -n 's/^debian_version=//p' "$fallback/awslc-build.txt" | sed 's/:/%3a/')"_*.deb 2>/dev/null | head -n1)"
fi
version=${BASH_REMATCH[1]//%3a/:}

key=$( { printf '%s\n' "${cmake_flags[@]}" "$link_flags"; cat "$tools/fake-go" "$tools/inject_hash.py"; } \
       | sha256sum | cut -c1-8)
prefix="$OSTREL_CACHE/awslc-${version//:/_}-$key"
src="$OSTREL_CACHE/src"
deb="$src/$file"
if [ -f "$prefix/.complete" ]; then
    finish "$prefix" "$deb"
fi

mkdir -p "$src"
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
rm -rf "$build"
trap - EXIT
finish "$prefix" "$deb"
