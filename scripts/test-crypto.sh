#!/usr/bin/env bash
# Tests of the crypto module as built and installed, beyond the unit tests:
#  - the FIPS module (libcrypto-awslc.so.0): it loads and passes its checks;
#    a flipped byte in its code or read-only data makes loading abort with
#    "FIPS integrity test failed"; stripping keeps the check passing; our hash
#    injection reproduces the build's hash and refuses an injected file;
#  - a server with ostrel in shared_preload_libraries: the DEBUG1 line on
#    load, and SSL connections (sslmode=require) through the server's own
#    OpenSSL in the same process;
#  - a tampered module installed beside ostrel.so: the server refuses to
#    start with it preloaded, and LOAD ends the backend instead of running.
#
#   scripts/test-crypto.sh --pg-config PATH --build-dir DIR
#
# The server is a throw-away cluster that finds this build's files in a
# private directory (scripts/common.sh, cluster_create); as root it runs as
# $OSTREL_PG_USER.
set -euo pipefail
. "$(dirname "$0")/common.sh"

parse_test_args 2,17 "$@"
[ ${#TEST_ARGS[@]} -eq 0 ] || die "unknown argument ${TEST_ARGS[0]}"
awslc=$(build_setting "$build_dir" AWSLC_PREFIX)
[ -f "$awslc/lib/libcrypto-awslc.so.0" ] || die "the build names no AWS-LC prefix (AWSLC_PREFIX)"
tools="$OSTREL_ROOT/scripts/awslc"

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok - $*"; }
fail() { failed=$((failed + 1)); echo "not ok - $*"; }
# expect_grep FILE PATTERN DESCRIPTION
expect_grep() {
    if grep -q -- "$2" "$1"; then pass "$3"; else fail "$3"; sed 's/^/    /' "$1" | tail -n 20; fi
}

# The cluster's directory doubles as the work directory of the checks.
cluster_create "$pg_config" "$build_dir"
work=$CLUSTER_DIR

# ---- the FIPS module on its own ------------------------------------------------

cat > "$work/check.c" <<'C'
#include <openssl/base.h>
#include <openssl/crypto.h>
#include <openssl/service_indicator.h>
#include <stdio.h>
int main(void) {
    printf("%s fips_mode=%d self_test=%d\n", awslc_version_string(), FIPS_mode(), BORINGSSL_self_test());
    return 0;
}
C
cc -DBORINGSSL_FIPS -I"$awslc/include" "$work/check.c" -o "$work/check" -L"$awslc/lib" -lcrypto-awslc
lib=$(readlink -f "$awslc/lib/libcrypto-awslc.so.0")

# run_check DIR: runs the check program against DIR/libcrypto-awslc.so.0.
run_check() {
    local rc=0
    LD_LIBRARY_PATH="$1" "$work/check" >"$1/out" 2>"$1/err" || rc=$?
    echo "$rc"
}
variant() { mkdir -p "$work/$1"; cp "$lib" "$work/$1/libcrypto-awslc.so.0"; echo "$work/$1"; }

# File offsets of the module's ranges and of its hash, from the symbol table.
read -r text_lo text_hi rodata_lo rodata_hi hash_at < <(python3 - "$tools" "$lib" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import inject_hash as ih
elf = ih.Elf64(open(sys.argv[2], "rb").read())
s = elf.defined_symbols(set(ih.BOUNDS) | {ih.HASH_SYMBOL})
t = elf.file_range(s[ih.TEXT_START], s[ih.TEXT_END], "text")
r = elf.file_range(s[ih.RODATA_START], s[ih.RODATA_END], "rodata")
h = elf.file_range(s[ih.HASH_SYMBOL], s[ih.HASH_SYMBOL] + 32, "hash")
print(t[0], t[1], r[0], r[1], h[0])
PY
)
flip_byte() {  # FILE OFFSET
    python3 -c 'import sys
p, o = sys.argv[1], int(sys.argv[2])
b = bytearray(open(p, "rb").read()); b[o] ^= 0x01; open(p, "wb").write(b)' "$1" "$2"
}

dir=$(variant intact)
rc=$(run_check "$dir")
if [ "$rc" = 0 ] && grep -q 'fips_mode=1 self_test=1' "$dir/out"; then
    pass "the FIPS module loads, is in FIPS mode and passes its self-tests"
else
    fail "the FIPS module loads, is in FIPS mode and passes its self-tests (rc $rc)"; cat "$dir/out" "$dir/err"
fi

for range in "rodata $(( (rodata_lo + rodata_hi) / 2 ))" "text $(( (text_lo + text_hi) / 2 ))" \
             "rodata-last $(( rodata_hi - 1 ))" "text-first $text_lo"; do
    set -- $range
    dir=$(variant "flip-$1")
    flip_byte "$dir/libcrypto-awslc.so.0" "$2"
    rc=$(run_check "$dir")
    if [ "$rc" = 134 ] && grep -q 'FIPS integrity test failed' "$dir/err" && [ ! -s "$dir/out" ]; then
        pass "a flipped byte in module $1 aborts loading with 'FIPS integrity test failed'"
    else
        fail "a flipped byte in module $1 aborts loading (rc $rc)"; cat "$dir/err"
    fi
done

dir=$(variant stripped)
strip --strip-unneeded "$dir/libcrypto-awslc.so.0"
rc=$(run_check "$dir")
if [ "$rc" = 0 ] && grep -q 'fips_mode=1 self_test=1' "$dir/out" && \
   ! cmp -s "$lib" "$dir/libcrypto-awslc.so.0"; then
    pass "strip --strip-unneeded after injection keeps the integrity check passing"
else
    fail "strip --strip-unneeded after injection keeps the integrity check passing (rc $rc)"; cat "$dir/err"
fi

# Put the placeholder back where the hash is and inject again: the tool must
# compute exactly the hash the build stored.
dir=$(variant reinjected)
python3 - "$tools" "$dir/libcrypto-awslc.so.0" "$hash_at" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import inject_hash as ih
p, at = sys.argv[2], int(sys.argv[3])
b = bytearray(open(p, "rb").read()); b[at:at + 32] = ih.PLACEHOLDER; open(p, "wb").write(b)
PY
if python3 "$tools/inject_hash.py" --in-object "$dir/libcrypto-awslc.so.0" --out "$dir/libcrypto-awslc.so.0" 2>/dev/null \
   && cmp -s "$lib" "$dir/libcrypto-awslc.so.0"; then
    pass "re-injecting the hash reproduces the built library byte for byte"
else
    fail "re-injecting the hash reproduces the built library byte for byte"
fi
if python3 "$tools/inject_hash.py" --in-object "$lib" --out "$work/injected-twice" 2>"$work/twice.err"; then
    fail "the injection tool refuses a library whose hash is already injected"
else
    expect_grep "$work/twice.err" "placeholder hash not found" \
        "the injection tool refuses a library whose hash is already injected"
fi

# ---- a server with ostrel preloaded ------------------------------------------------

# ostrel.so and its FIPS module as installed for this cluster.
ext_lib="$work/ext/lib"
[ "$(readelf -d "$ext_lib/ostrel.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')" = '$ORIGIN' ] \
    && cmp -s "$lib" "$ext_lib/libcrypto-awslc.so.0" \
    && pass "ostrel.so has RUNPATH \$ORIGIN and the FIPS module is installed beside it unchanged" \
    || fail "ostrel.so has RUNPATH \$ORIGIN and the FIPS module is installed beside it unchanged"

# A self-signed server certificate; the server listens on the loopback
# interface too, for SSL.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.crt" >/dev/null 2>&1
chmod 600 "$work/server.key"
give_to_pg_user "$work"
cluster_conf "listen_addresses = '127.0.0.1'" "ssl = on" \
    "ssl_cert_file = '$work/server.crt'" "ssl_key_file = '$work/server.key'" \
    "shared_preload_libraries = 'ostrel'" "log_min_messages = debug1"
psql_tcp() {
    as_pg_user env PGSSLMODE=require "$CLUSTER_BINDIR/psql" \
        "host=127.0.0.1 port=$CLUSTER_PORT user=postgres dbname=postgres" -X -A -t "$@"
}

if cluster_start preload; then
    pass "the server starts with ostrel in shared_preload_libraries"
    expect_grep "$work/preload.log" "successfully installed the crypto provider" \
        "loading ostrel logs 'successfully installed the crypto provider' at DEBUG1"
    ssl=$(psql_tcp -c "SELECT ssl, version FROM pg_stat_ssl WHERE pid = pg_backend_pid()" 2>&1 || true)
    if [[ "$ssl" =~ ^t\|TLSv1\.[23]$ ]]; then
        pass "an sslmode=require connection works with ostrel preloaded ($ssl)"
    else
        fail "an sslmode=require connection works with ostrel preloaded: $ssl"
    fi
    # The server's own digest functions (OpenSSL) next to the module's.
    out=$(psql_tcp -c "SELECT encode(sha256('abc'), 'hex'), current_setting('ostrel.allowed_local_fs_paths')" 2>&1 || true)
    if [ "$out" = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad|/tmp/ostrel" ]; then
        pass "the server's OpenSSL and the preloaded module's setting both work in a backend"
    else
        fail "the server's OpenSSL and the preloaded module's setting both work in a backend: $out"
    fi
    cluster_stop
else
    fail "the server starts with ostrel in shared_preload_libraries"; tail -n 20 "$work/preload.log"
fi

# ---- a tampered FIPS module --------------------------------------------------------

flip_byte "$ext_lib/libcrypto-awslc.so.0" $(( (rodata_lo + rodata_hi) / 2 ))
if cluster_start tampered-preload; then
    fail "the server refuses to start with a tampered module preloaded"
    cluster_stop
else
    expect_grep "$work/tampered-preload.log" "FIPS integrity test failed" \
        "the server refuses to start with a tampered module preloaded (FIPS integrity test failed)"
fi

cluster_conf "shared_preload_libraries = ''"
if cluster_start tampered-load; then
    out=$(psql_tcp -c "LOAD 'ostrel'" -c "SELECT 'loaded'" 2>&1 || true)
    if [[ "$out" != *loaded* ]] && grep -q "FIPS integrity test failed" "$work/tampered-load.log" \
       && grep -q "terminated by signal 6" "$work/tampered-load.log"; then
        pass "LOAD of ostrel with a tampered module ends the backend before any use"
    else
        fail "LOAD of ostrel with a tampered module ends the backend before any use: $out"
        tail -n 20 "$work/tampered-load.log"
    fi
    # The postmaster restarts after the crashed backend; stop it once it is back.
    for _ in $(seq 60); do
        cluster_bin pg_isready -q -h "$work" -p "$CLUSTER_PORT" && break
        sleep 0.5
    done
    cluster_stop
else
    fail "the server starts without preloading (tampered module)"; tail -n 20 "$work/tampered-load.log"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
