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

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

need_root_or_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian 12 packages the build needs (no-op when all present).
install_build_packages() {
    local pkgs=(build-essential bison flex libreadline-dev zlib1g-dev libssl-dev
                libicu-dev pkg-config libipc-run-perl cmake ninja-build
                libgtest-dev nlohmann-json3-dev debian-archive-keyring perl python3 locales
                binutils openssl)
    local missing=()
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        need_root_or_sudo apt-get update -qq
        need_root_or_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# The Debian archive URI the machine already uses (first deb entry).
debian_mirror() {
    local uri
    uri=$(grep -rhoE '^(URIs:|deb(-src)?)\s+[^ ]*debian\.org/debian/?\b[^ ]*' \
            /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
          | grep -v security | head -n1 | awk '{print $2}')
    [ -n "$uri" ] || uri="http://deb.debian.org/debian"
    echo "${uri%/}"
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

# Copies the installation of a pg_config into WORK/install and installs the
# build of BUILD_DIR into that copy (plus the test-only component with
# --with-regress), so the installation itself is never changed. The copy
# works in place because the scripts point LD_LIBRARY_PATH at its libdir.
#   private_install PG_CONFIG BUILD_DIR WORK [--with-regress]
private_install() {
    local pg_config=$1 build_dir=$2 work=$3 with_regress=${4:-} src_prefix
    src_prefix=$(cd "$("$pg_config" --bindir)/.." && pwd)
    cp -a "$src_prefix" "$work/install"
    DESTDIR="$work/destdir" cmake --install "$build_dir" >/dev/null
    if [ "$with_regress" = --with-regress ]; then
        DESTDIR="$work/destdir" cmake --install "$build_dir" --component regress >/dev/null
    fi
    cp -a "$work/destdir$src_prefix/." "$work/install/"
    rm -rf "$work/destdir"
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
