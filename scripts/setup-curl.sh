#!/usr/bin/env bash
# Builds libcurl for the object-store client: a static, position-independent
# archive with hidden symbols, HTTP and HTTPS only, no optional dependency
# (no compression, IDN, PSL, HTTP/2, c-ares, SSH, LDAP), on AWS-LC's TLS
# library and FIPS module (scripts/setup-awslc.sh --ssl). The source is
# Debian's curl source package of the newest suite apt can fetch it from
# (sid, then forky; Debian's patches applied). Caches the installed prefix
# outside the clone, keyed by package version, build flags and the TLS
# library, and prints it on stdout (PREFIX/lib/libcurl.a, PREFIX/include).
#
#   scripts/setup-curl.sh
#
# Linking: PREFIX/lib/libcurl.a, the TLS library's libssl-awslc.a (both with
# -Wl,--exclude-libs so that nothing of them is exported), the module's
# shared libcrypto-awslc.so.0 and -lpthread. A shared private libcurl is not
# an option: it would carry the same SONAME as the system's, and a process
# that loaded the system's first would use that one, on another TLS library.
set -euo pipefail
. "$(dirname "$0")/common.sh"

package=curl
suites=(sid forky)

install_build_packages
install_debian_packages dpkg-dev
ssl_dir=$("$OSTREL_ROOT/scripts/setup-awslc.sh" --ssl)
crypto_prefix=$(dirname "$ssl_dir")
crypto_lib="$crypto_prefix/lib/libcrypto-awslc.so.0"
[ -f "$ssl_dir/lib/libssl-awslc.a" ] && [ -f "$crypto_lib" ] || die "no TLS library in $ssl_dir"

# HTTP(S) only; everything that reads configuration or state of its own
# (netrc, cookies, HSTS and alt-svc caches, DNS over HTTPS) is left out, as
# are the authentication schemes S3 does not use.
cmake_flags=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_VISIBILITY_PRESET=hidden
    # CURL_STATICLIB: the API gets no visibility attribute, so nothing of
    # the archive is exported from what links it.
    "-DCMAKE_C_FLAGS=-DCURL_STATICLIB -DBORINGSSL_FIPS"
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF
    -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
    -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
    -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_OPENSSL_QUIC=OFF
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF -DUSE_LIBRTMP=OFF -DCURL_USE_PKGCONFIG=OFF
    -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_ALTSVC=ON
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_AWS=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON
    -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_DIGEST_AUTH=ON -DCURL_DISABLE_MIME=ON
    -DCURL_DISABLE_FORM_API=ON -DCURL_DISABLE_WEBSOCKETS=ON
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=none
)

# The newest source a suite offers that apt can fetch now.
src="$OSTREL_CACHE/src"
mkdir -p "$src"
private_apt_update
version="" dir=""
for suite in "${suites[@]}"; do
    dsc=$(cd /tmp && private_apt source --print-uris "$package/$suite" 2>/dev/null \
          | sed -n "s/^'[^']*' \(${package}_[^ ]*\.dsc\) .*/\1/p" | head -n1) || dsc=""
    [[ "$dsc" =~ ^${package}_(.+)\.dsc$ ]] || continue
    candidate=${BASH_REMATCH[1]}
    upstream=${candidate%-*}
    if [ -d "$src/$package-$candidate/$package-$upstream" ]; then
        version=$candidate dir="$src/$package-$candidate/$package-$upstream"
        break
    fi
    rm -rf "$src/$package-$candidate.tmp"
    mkdir -p "$src/$package-$candidate.tmp"
    # apt checks every file against the signed index; dpkg-source applies
    # Debian's patches.
    if (cd "$src/$package-$candidate.tmp" && private_apt source "$package/$suite" >/dev/null 2>&1) \
        && [ -d "$src/$package-$candidate.tmp/$package-$upstream" ]; then
        rm -rf "$src/$package-$candidate"
        mv "$src/$package-$candidate.tmp" "$src/$package-$candidate"
        version=$candidate dir="$src/$package-$candidate/$package-$upstream"
        break
    fi
    log "the $package source of $suite ($candidate) could not be fetched"
    rm -rf "$src/$package-$candidate.tmp"
done
if [ -z "$version" ]; then
    fallback=$(ls -1dt "$OSTREL_CACHE"/curl-*/.complete 2>/dev/null | head -n1 || true)
    [ -n "$fallback" ] || die "no $package source package could be fetched from ${suites[*]}"
    log "no $package source could be fetched; using the cached build $(dirname "$fallback")"
    dirname "$fallback"
    exit 0
fi

key=$( { printf '%s\n' "${cmake_flags[@]}"; echo "$ssl_dir"; } | sha256sum | cut -c1-8)
prefix="$OSTREL_CACHE/curl-$version-$key"
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

build=$(mktemp -d "$src/build-curl-XXXXXX")
trap 'rm -rf "$build"' EXIT
log "building $package $version (static, HTTP(S) only, on $ssl_dir) into $prefix"
started=$(date +%s)
env -u CFLAGS -u CPPFLAGS -u LDFLAGS \
    cmake -G Ninja -S "$dir" -B "$build/out" "${cmake_flags[@]}" \
    -DOPENSSL_ROOT_DIR="$ssl_dir" -DOPENSSL_INCLUDE_DIR="$ssl_dir/include" \
    -DOPENSSL_SSL_LIBRARY="$ssl_dir/lib/libssl-awslc.a" -DOPENSSL_CRYPTO_LIBRARY="$crypto_lib" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >"$build/configure.log" 2>&1 \
    || { tail -n 40 "$build/configure.log" >&2; die "configuring $package failed"; }
jobs=$(nproc); [ "$jobs" -le 2 ] || jobs=2
ninja -C "$build/out" -j"$jobs" >"$build/build.log" 2>&1 \
    || { tail -n 40 "$build/build.log" >&2; die "building $package failed"; }
rm -rf "$prefix"
ninja -C "$build/out" install >"$build/install.log" 2>&1 \
    || { tail -n 40 "$build/install.log" >&2; die "installing $package failed"; }
seconds=$(( $(date +%s) - started ))
lib="$prefix/lib/libcurl.a"
[ -f "$lib" ] || die "the install did not produce $lib"

# What was built: no symbol of default visibility in the archive; a module
# linked from it exports nothing of curl or the TLS library; a program
# reports HTTP and HTTPS only, on AWS-LC in FIPS mode.
visible=$(readelf -sW "$lib" | awk '$5 == "GLOBAL" && $6 == "DEFAULT" && $7 != "UND" {print $8}' | sort -u)
[ -z "$visible" ] || die "$lib has symbols of default visibility: $(echo "$visible" | head -n5 | tr '\n' ' ')"
cat > "$build/module.c" <<'C'
#include <curl/curl.h>
__attribute__((visibility("default"))) const char* probe_version(void) { return curl_version(); }
C
cc -shared -fPIC -fvisibility=hidden -DCURL_STATICLIB -I"$prefix/include" "$build/module.c" -o "$build/module.so" \
    "$lib" "$ssl_dir/lib/libssl-awslc.a" -L"$crypto_prefix/lib" -lcrypto-awslc -lpthread \
    -Wl,--exclude-libs,libcurl.a:libssl-awslc.a -Wl,-Bsymbolic -Wl,--no-undefined \
    || die "a module does not link against $lib"
exported=$(nm -D --defined-only "$build/module.so" | awk '{print $3}' | grep -v -e '^probe_version$' -e '^_init$' -e '^_fini$' || true)
[ -z "$exported" ] || die "a module linked with $lib exports: $(echo "$exported" | head -n5 | tr '\n' ' ')"
cat > "$build/check.c" <<'C'
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <stdio.h>
int main(void) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    printf("libcurl %s, %s, fips_mode=%d, protocols:", info->version, info->ssl_version, FIPS_mode());
    for (const char* const* p = info->protocols; *p; ++p) printf(" %s", *p);
    printf(", libz=%s\n", info->libz_version ? info->libz_version : "none");
    return 0;
}
C
cc -Wall -Werror -DBORINGSSL_FIPS -DCURL_STATICLIB -I"$prefix/include" -I"$ssl_dir/include" "$build/check.c" -o "$build/check" \
    "$lib" "$ssl_dir/lib/libssl-awslc.a" -L"$crypto_prefix/lib" -lcrypto-awslc -lpthread \
    -Wl,-rpath,"$crypto_prefix/lib" || die "a test program does not link against $lib"
check=$("$build/check") || die "the test program failed"
[[ "$check" == *"fips_mode=1, protocols: http https, libz=none" ]] || die "unexpected libcurl: $check"

cat > "$prefix/curl-build.txt" <<INFO
debian_package=$package
debian_version=$version
tls=$ssl_dir
build_seconds=$seconds
check=$check
INFO
touch "$prefix/.complete"
log "$package $version built in ${seconds}s: $check"
echo "$prefix"
