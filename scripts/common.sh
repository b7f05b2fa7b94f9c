# Shared helpers for the project's scripts: cache locations, a private apt
# configuration for fetching Debian sources, and the unprivileged server user.
# Sourced, not run.

OSTREL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Built dependencies are cached outside the clone. As root the cache lives
# under /var/cache so that the unprivileged server user can run from it.
if [ "$(id -u)" -eq 0 ]; then
    OSTREL_CACHE=${OSTREL_CACHE:-/var/cache/ostrel}
else
    OSTREL_CACHE=${OSTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel}
fi
# The server refuses to run as root; tests and the demo run it as this user.
OSTREL_PG_USER=${OSTREL_PG_USER:-ostrel_pg}
# Directories the scripts and test suites make may serve as roots of
# filesystem locations, which the server refuses when group or others may
# write to them: whatever the caller's umask, nothing made here is.
umask 022

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

need_root_or_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian 12 packages the build needs (no-op when all present).
install_build_packages() {
    install_debian_packages build-essential bison flex libreadline-dev zlib1g-dev libssl-dev \
                            libicu-dev pkg-config libipc-run-perl cmake ninja-build \
                            libgtest-dev nlohmann-json3-dev libexpat1-dev debian-archive-keyring perl python3 locales \
                            binutils openssl
}

# Installs the named Debian packages that are missing (no-op when all present).
# Arguments beginning with "--" are options for apt-get install (for example
# --no-install-recommends). Waits for another apt or dpkg to finish.
#   install_debian_packages [--APT-OPTION...] PACKAGE...
install_debian_packages() {
    local options=() pkgs=() missing=() p
    for p in "$@"; do
        case "$p" in --*) options+=("$p") ;; *) pkgs+=("$p") ;; esac
    done
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        need_root_or_sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
        need_root_or_sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
            install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
    fi
}

# The Debian archive the machine already uses, whatever its host, as apt
# itself reads the machine's sources (one-line and deb822 files alike): the
# first whose release file in apt's lists says "Origin: Debian" and "Label:
# Debian" (which leaves out the security archive and other vendors'), else
# the first whose path ends in /debian, as Debian archives' paths do. Fails
# when there is none. APT-OPTIONS (-o ...) stand for another configuration.
#   debian_mirror [APT-OPTIONS...]
debian_mirror() {
    local lists="" releases uri file
    eval "$(apt-config "$@" shell lists Dir::State::Lists/d)"
    # "URI LIST-FILE" of the release file of every source entry.
    releases=$(apt-get "$@" update --print-uris 2>/dev/null \
               | sed -n "s|^'\(.*\)/dists/.*/InRelease' \([^ ]*\) .*|\1 \2|p")
    while read -r uri file; do
        if [ -n "$uri" ] && grep -qx 'Origin: Debian' "$lists/$file" 2>/dev/null \
           && grep -qx 'Label: Debian' "$lists/$file"; then
            echo "$uri"
            return
        fi
    done <<< "$releases"
    while read -r uri file; do
        if [[ "$uri" =~ ^[a-z+]+://[^/]+(/.*)?/debian$ ]]; then
            echo "$uri"
            return
        fi
    done <<< "$releases"
    die "no Debian archive in this machine's apt sources (apt-get update --print-uris names none); add the Debian mirror you use to /etc/apt/sources.list or /etc/apt/sources.list.d"
}

# Runs apt-get with a private configuration that knows only Debian's newer
# suites; the machine's own sources are never touched.
#   private_apt DIR LINE... -- APT-ARGS...
APT_PRIVATE_DIR="$OSTREL_CACHE/apt"
private_apt_setup() {
    local mirror keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    mirror=$(debian_mirror)
    mkdir -p "$APT_PRIVATE_DIR/lists/partial" "$APT_PRIVATE_DIR/cache/archives/partial"
    cat > "$APT_PRIVATE_DIR/sources.list" <<SRC
deb-src [signed-by=$keyring] $mirror sid main
deb-src [signed-by=$keyring] $mirror forky main
deb [signed-by=$keyring] $mirror sid main
SRC
}
private_apt() {
    apt-get -q -o Dir::Etc::sourcelist="$APT_PRIVATE_DIR/sources.list" \
        -o Dir::Etc::sourceparts=/nonexistent \
        -o Dir::State::Lists="$APT_PRIVATE_DIR/lists" \
        -o Dir::Cache="$APT_PRIVATE_DIR/cache" \
        -o Debug::NoLocking=1 \
        -o APT::Sandbox::User=root "$@"
}
private_apt_update() {
    private_apt_setup
    # Refresh at most every 6 hours; a cached index is enough for a rerun.
    local stamp="$APT_PRIVATE_DIR/updated"
    if [ -z "$(find "$stamp" -mmin -360 2>/dev/null)" ]; then
        log "updating the private apt index (sid, forky)"
        private_apt update >/dev/null || die "apt-get update with the private sources failed"
        touch "$stamp"
    fi
}

apt_helper() {
    local h
    for h in /usr/lib/apt/apt-helper /usr/libexec/apt/apt-helper; do
        [ -x "$h" ] && { echo "$h"; return; }
    done
    die "apt-helper not found"
}

# Creates the unprivileged user that runs the server.
ensure_pg_user() {
    if [ "$(id -u)" -ne 0 ]; then
        OSTREL_PG_USER=$(id -un)
        return
    fi
    id -u "$OSTREL_PG_USER" >/dev/null 2>&1 || useradd --system --create-home --shell /bin/bash "$OSTREL_PG_USER"
}

# Runs a command as the server user (or as ourselves when not root).
as_pg_user() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u "$OSTREL_PG_USER" -- env LD_LIBRARY_PATH="${LD_LIBRARY_PATH:-}" "$@"
    else
        "$@"
    fi
}

# A setting of the configured build in BUILD_DIR, read from its
# CMakeCache.txt (empty when it has none).
#   build_setting BUILD_DIR NAME
build_setting() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
# The pg_config the build in BUILD_DIR was configured with; dies when none.
#   build_pg_config BUILD_DIR
build_pg_config() {
    local pg_config
    pg_config=$(build_setting "$1" PG_CONFIG)
    [ -x "$pg_config" ] || die "no PG_CONFIG in $1/CMakeCache.txt"
    echo "$pg_config"
}

# Installs ostrel's own files from the build in BUILD_DIR into DIR/lib (the
# modules) and DIR/share/extension (control files and scripts), plus each
# install component named by --with-COMPONENT (--with-regress: the test-only
# module ostrel_test). The installation the build targets is not changed: a
# server finds these files first through the settings private_install_conf
# prints.
#   private_install BUILD_DIR DIR [--with-COMPONENT...]
private_install() {
    local build_dir=$1 dir=$2 stage=$2/stage pg_config manifest component
    shift 2
    pg_config=$(build_pg_config "$build_dir")
    # cmake --install rewrites the build's install manifests, which the
    # README's uninstall reads; keep them as a real install left them.
    manifest=$(mktemp -d)
    cp -p "$build_dir"/install_manifest*.txt "$manifest/" 2>/dev/null || true
    DESTDIR="$stage" cmake --install "$build_dir" >/dev/null
    for component in "$@"; do
        [[ "$component" == --with-* ]] || die "private_install: unknown argument $component"
        DESTDIR="$stage" cmake --install "$build_dir" --component "${component#--with-}" >/dev/null
    done
    rm -f "$build_dir"/install_manifest*.txt
    cp -p "$manifest"/* "$build_dir/" 2>/dev/null || true
    rm -rf "$manifest"
    mkdir -p "$dir/lib" "$dir/share"
    cp -a "$stage$("$pg_config" --pkglibdir)/." "$dir/lib/"
    cp -a "$stage$("$pg_config" --sharedir)/extension" "$dir/share/"
    rm -rf "$stage"
}
# The server settings under which the files of private_install DIR come
# before the installation's own ($system and $libdir).
private_install_conf() {
    printf "extension_control_path = '%s:\$system'\ndynamic_library_path = '%s:\$libdir'\n" \
        "$1/share" "$1/lib"
}

# Is the server of this pg_config built with assertions? Prints
# "assert-enabled" or "release".
server_kind() {
    if "$1" --configure | grep -q -- '--enable-cassert'; then echo assert-enabled; else echo release; fi
}

# A TCP port that is free on the loopback interface now.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs COMMAND (with its arguments) when the script exits, before the ones
# registered earlier; a command that fails does not stop the others. Scripts
# that use it set no EXIT trap of their own.
#   on_exit COMMAND [ARG...]
ON_EXIT=()
on_exit() {
    ON_EXIT=("$(printf '%q ' "$@")" "${ON_EXIT[@]}")
    trap run_on_exit EXIT
}
run_on_exit() {
    local command
    for command in "${ON_EXIT[@]}"; do eval "$command" || true; done
}

# ---- the local S3 server -----------------------------------------------------
# s3_start starts the local S3 server (scripts/start-s3.sh) unless it runs
# already, and exports what its env file says (S3_ENDPOINT, S3_ENDPOINT_TLS,
# S3_CA_FILE, S3_REGION, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY);
# s3_stop_if_started stops it again only if s3_start started it. Both as root.
s3_start() {
    local dir=${OSTREL_S3_DIR:-$OSTREL_CACHE/s3} env_file
    S3_WAS_RUNNING=0
    pgrep -f -- "radosgw .*-c $dir/ceph.conf " >/dev/null 2>&1 && S3_WAS_RUNNING=1
    env_file=$("$OSTREL_ROOT/scripts/start-s3.sh")
    # shellcheck disable=SC1090
    . "$env_file"
    export S3_ENDPOINT S3_ENDPOINT_TLS S3_CA_FILE S3_REGION AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY
}
s3_stop_if_started() {
    [ "${S3_WAS_RUNNING:-1}" -eq 1 ] || "$OSTREL_ROOT/scripts/stop-s3.sh" >&2
}
# A request of BUCKET (KEY empty) or of one of its objects on S3_ENDPOINT,
# signed and sent by the probe (ostrel_s3_probe fetch, path style); prints the
# status line and the body.
#   s3_bucket_request PROBE BUCKET METHOD KEY [NAME=VALUE...]
s3_bucket_request() {
    local probe=$1 bucket=$2 method=$3 key=$4
    shift 4
    "$probe" fetch "$method" "$S3_ENDPOINT" path "$bucket" "$key" "$@" < /dev/null
}
# Makes BUCKET; dies when the store refuses.
#   s3_make_bucket PROBE BUCKET
s3_make_bucket() {
    local status
    status=$(s3_bucket_request "$1" "$2" PUT "" | head -n1)
    [ "$status" = 200 ] || die "could not make the bucket $2 (HTTP $status)"
}

# ---- a throw-away cluster ---------------------------------------------------
# The life cycle every script that needs its own server shares:
#   cluster_create PG_CONFIG [BUILD_DIR [--with-COMPONENT...]]
#       makes the work directory CLUSTER_DIR (owned by the server user, removed
#       with the cluster on exit), picks CLUSTER_PORT, initialises a cluster
#       (UTF8, no locale, trust, superuser postgres) listening on a socket in
#       CLUSTER_DIR only, and with BUILD_DIR installs ostrel's files privately
#       (private_install) and points the server at them.
#   cluster_conf LINE...      appends to postgresql.conf
#   cluster_start [LOG]       starts the server, logging to CLUSTER_DIR/LOG.log
#                             (server.log); fails when the server does not start
#   cluster_stop [MODE]       stops it (fast)
#   cluster_psql ARGS...      psql -X as postgres in database postgres
#   cluster_bin TOOL ARGS...  any program of the installation, as the server user
# Callers must not set their own EXIT trap (cluster_create sets it through
# on_exit; add other clean-ups with on_exit).
cluster_create() {
    local pg_config=$1 build_dir=${2:-}
    [ -x "$pg_config" ] || die "no pg_config at $pg_config"
    shift $(( $# < 2 ? $# : 2 ))
    ensure_pg_user
    CLUSTER_BINDIR=$("$pg_config" --bindir)
    # The installation's own libpq, whatever run path its binaries were linked with.
    export LD_LIBRARY_PATH
    LD_LIBRARY_PATH=$("$pg_config" --libdir)
    CLUSTER_DIR=$(mktemp -d /tmp/ostrel-cluster-XXXXXX)
    on_exit cluster_destroy
    CLUSTER_PORT=$(free_port)
    give_to_pg_user "$CLUSTER_DIR"
    cluster_bin initdb -D "$CLUSTER_DIR/data" -A trust -U postgres --no-locale --encoding=UTF8 >/dev/null
    cluster_conf "port = $CLUSTER_PORT" "listen_addresses = ''" "unix_socket_directories = '$CLUSTER_DIR'"
    if [ -n "$build_dir" ]; then
        private_install "$build_dir" "$CLUSTER_DIR/ext" "$@"
        give_to_pg_user "$CLUSTER_DIR/ext"
        private_install_conf "$CLUSTER_DIR/ext" >> "$CLUSTER_DIR/data/postgresql.conf"
    fi
}
cluster_conf() { printf '%s\n' "$@" >> "$CLUSTER_DIR/data/postgresql.conf"; }
cluster_bin() {
    local tool=$1
    shift
    as_pg_user "$CLUSTER_BINDIR/$tool" "$@"
}
cluster_start() {
    cluster_bin pg_ctl -D "$CLUSTER_DIR/data" -l "$CLUSTER_DIR/${1:-server}.log" -w -t 60 start >/dev/null 2>&1
}
cluster_stop() { cluster_bin pg_ctl -D "$CLUSTER_DIR/data" -m "${1:-fast}" -w stop >/dev/null 2>&1 || true; }
cluster_psql() { cluster_bin psql -X -h "$CLUSTER_DIR" -p "$CLUSTER_PORT" -U postgres -d postgres "$@"; }
# For the benchmarks against the do-nothing wrapper: the server of FLAVOUR
# (release or debug) and ostrel built against it (both cached) unless
# PG_CONFIG and BUILD_DIR name others, the benchmark modules, and a
# throw-away cluster with them installed, started. Leaves the build
# directory's full path in BENCH_BUILD_DIR.
#   bench_cluster_start FLAVOUR [PG_CONFIG [BUILD_DIR]]
bench_cluster_start() {
    local flavour=$1 pg_config=${2:-} build_dir=${3:-}
    [ -n "$pg_config" ] || pg_config=$("$OSTREL_ROOT/scripts/setup-postgres.sh" "$flavour")
    [ -n "$build_dir" ] ||
        build_dir=$(PG_CONFIG="$pg_config" "$OSTREL_ROOT/scripts/build.sh" --build-dir "$OSTREL_ROOT/build-bench-$flavour")
    [ -x "$pg_config" ] || die "no pg_config at $pg_config"
    [ -d "$build_dir" ] || die "no build directory $build_dir"
    build_dir=$(cd "$build_dir" && pwd)
    cmake --build "$build_dir" --target bench_modules >/dev/null
    cluster_create "$pg_config" "$build_dir" --with-bench
    cluster_conf "shared_buffers = 128MB"
    log "starting PostgreSQL ($flavour) in $CLUSTER_DIR"
    cluster_start || die "the server did not start: $(tail -n 20 "$CLUSTER_DIR/server.log")"
    BENCH_BUILD_DIR=$build_dir
}
# Milliseconds of the best of three runs of a command (benchmarks).
best_ms() {
    local best="" start end ms
    for _ in 1 2 3; do
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        ms=$(( (end - start) / 1000000 ))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    echo "$best"
}
# Milliseconds of the best of three executions of a query in one session of
# the throw-away cluster, as the server times it (no connection start-up).
query_ms() {
    local sql=$1
    cluster_psql -q -A -t -v ON_ERROR_STOP=1 -c '\timing on' -c "$sql" -c "$sql" -c "$sql" |
        sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | sort -n | head -n 1
}
# The median of the given numbers, and A / B to three decimals (benchmarks).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
cluster_destroy() {
    [ -n "${CLUSTER_DIR:-}" ] || return 0
    [ -f "$CLUSTER_DIR/data/postmaster.pid" ] && cluster_stop immediate
    rm -rf "$CLUSTER_DIR"
}

# Hands files to the server user (when running as root).
give_to_pg_user() {
    if [ "$(id -u)" -eq 0 ]; then chown -R "$OSTREL_PG_USER" "$@"; fi
}

# Locales the regression suites use beyond C.UTF-8, compiled once into the
# cache (the machine's own locale set is not changed). Prints the directory,
# to be used as LOCPATH; C.UTF-8 is copied in as well, since glibc looks for
# every locale there once LOCPATH is set.
test_locales_dir() {
    local dir="$OSTREL_CACHE/locale"
    if [ ! -d "$dir/tr_TR.UTF-8" ]; then
        mkdir -p "$dir"
        localedef -i tr_TR -f UTF-8 "$dir/tr_TR.UTF-8" >/dev/null 2>&1 \
            || die "localedef could not build tr_TR.UTF-8 (package locales)"
    fi
    if [ ! -d "$dir/C.utf8" ] && [ -d /usr/lib/locale/C.utf8 ]; then
        cp -r /usr/lib/locale/C.utf8 "$dir/"
    fi
    chmod -R a+rX "$dir"
    echo "$dir"
}

# Reads the arguments every server test script takes: --pg-config PATH and
# --build-dir DIR (a configured build, made absolute); -h prints lines
# HELP_LINES of the calling script. Other arguments are kept in TEST_ARGS.
# Sets pg_config and build_dir.
#   parse_test_args HELP_LINES "$@"
parse_test_args() {
    local help=$1
    shift
    pg_config="" build_dir="" TEST_ARGS=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --pg-config) pg_config=$2; shift 2 ;;
            --build-dir) build_dir=$2; shift 2 ;;
            -h|--help) sed -n "${help}p" "$0"; exit 0 ;;
            *) TEST_ARGS+=("$1"); shift ;;
        esac
    done
    [ -x "$pg_config" ] || die "no pg_config: pass --pg-config"
    [ -f "$build_dir/CMakeCache.txt" ] || die "no build directory: pass --build-dir"
    build_dir=$(cd "$build_dir" && pwd)
}

# One check of a test script: prints "ok: DESCRIPTION" or a FAILED line
# and counts the failures in `failures`, which the script turns into its
# exit status.
#   check DESCRIPTION EXPECTED ACTUAL
failures=0
check() {
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAILED: $1: expected '$2', got '$3'"
        failures=$((failures + 1))
    fi
}
