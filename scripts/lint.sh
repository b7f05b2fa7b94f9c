#!/usr/bin/env bash
# Lint step: formatting (.clang-format) and clang-tidy (.clang-tidy) on the
# C++ files changed since a base revision. Exits non-zero on any finding.
#
#   scripts/lint.sh [--build-dir DIR] [--all] [BASE]
#
# BASE (default HEAD^1, the first parent of HEAD): files that differ between
# BASE and the working tree (committed or not), and new untracked files, are
# checked. On a merge commit
# the first parent is the mainline before the merge, so the whole merged
# branch is checked; on a branch of several commits pass the revision it
# started from, e.g. `scripts/lint.sh $(git merge-base HEAD main)`.
# --all checks every C++ file instead. C++ files are *.cpp and *.hpp; the one
# C file (bench/noop_fdw.c) follows the server's own C style and is skipped.
#
# clang-tidy reads the compile commands of a configured build in DIR
# (default: build; scripts/build.sh makes one, and configuring is enough).
# It runs on the changed .cpp files and, for a changed header, on the .cpp
# file of the same name; the checks reach a header through the files that
# include it. clang-format and clang-tidy are installed from Debian's
# packages when missing.
set -euo pipefail
. "$(dirname "$0")/common.sh"

build_dir="$OSTREL_ROOT/build" all=0 base=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=$2; shift 2 ;;
        --all) all=1; shift ;;
        -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
        -*) die "unknown argument $1" ;;
        *) base=$1; shift ;;
    esac
done

install_debian_packages clang-format clang-tidy

cd "$OSTREL_ROOT"
if [ "$all" -eq 1 ]; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
else
    base=${base:-HEAD^1}
    git rev-parse --verify -q "$base^{commit}" >/dev/null || die "no revision $base"
    # Changed files that still exist (added, copied, modified, renamed), and
    # new files git does not track yet.
    mapfile -t files < <({ git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.hpp'
                           git ls-files --others --exclude-standard -- '*.cpp' '*.hpp'; } | sort -u)
fi
if [ ${#files[@]} -eq 0 ]; then
    log "no C++ file changed since ${base:-the start}"
    exit 0
fi
log "checking ${#files[@]} file(s)"

failed=0

# The error bridge is the only code that sets a jump target or re-throws a
# server error; anywhere else a longjmp could skip C++ destructors. Checked
# over the whole tree, since it is a one-line grep.
jumps='PG_exception_stack|PG_TRY|PG_CATCH|PG_FINALLY|PG_RE_THROW|pg_re_throw|ReThrowError|sigsetjmp|siglongjmp|setjmp|longjmp'
if git grep --untracked -n -E "\b($jumps)\b" -- '*.cpp' '*.hpp' ':(exclude)fdw_adapter/guard.hpp' ':(exclude)fdw_adapter/guard.cpp'; then
    log "jump targets and re-throws belong in fdw_adapter/guard.* only (pg::guarded, pg::callback_frame)"
    failed=1
fi

# Formatting: clang-format prints each place it would change.
if ! clang-format --style=file --dry-run --Werror "${files[@]}"; then
    log "formatting differs from .clang-format (clang-format -i FILE fixes it)"
    failed=1
fi

# clang-tidy on the translation units of the changed files.
[ -f "$build_dir/compile_commands.json" ] ||
    die "no $build_dir/compile_commands.json: configure a build first (scripts/build.sh --build-dir $build_dir)"
declare -A units=()
for f in "${files[@]}"; do
    case "$f" in
        *.cpp) unit=$f ;;
        *.hpp) unit=${f%.hpp}.cpp ;;
    esac
    if [ -f "$unit" ] && grep -qF "\"$OSTREL_ROOT/$unit\"" "$build_dir/compile_commands.json"; then
        units[$unit]=1
    fi
done
# One clang-tidy per core at a time; each unit's findings are printed
# together.
tidy_one() {
    local unit=$1 out status=0
    # The compile commands are the compiler's (GCC); the few of its warning
    # options clang does not know are no finding.
    out=$(clang-tidy -p "$LINT_BUILD_DIR" --quiet --warnings-as-errors='*' \
            --extra-arg=-Wno-unknown-warning-option "$unit" 2>&1) || status=1
    printf '==> clang-tidy %s\n' "$unit"
    printf '%s\n' "$out" | grep -v ' warnings\? generated\.$' | grep -v '^$' || true
    return $status
}
export -f tidy_one
export LINT_BUILD_DIR=$build_dir
if [ ${#units[@]} -gt 0 ] &&
    ! printf '%s\n' "${!units[@]}" | sort | xargs -P "$(nproc)" -n 1 bash -c 'tidy_one "$1"' _; then
    failed=1
fi

if [ "$failed" -ne 0 ]; then
    die "lint found problems"
fi
log "lint clean"
