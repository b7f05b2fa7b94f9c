// Staged writes and removals, and making one change.
#include "core/fs/staging.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/intent.hpp"
#include "core/fs/internal.hpp"
#include "core/fs/temporaries.hpp"
#include "core/fs/walk.hpp"
#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::fs {

using namespace detail;

// ---------------------------------------------------------------------------
// Writing.

namespace {

// A temporary's serial numbers, unique within this process.
std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::string new_temp_name() {
    const std::uint64_t serial = next_serial();
    if (const std::optional<TempOwner> owner = this_process_as_owner()) return temp_name_of(*owner, serial);
    // Without the kernel's process information the writer could not be told
    // later: a name of another form, which no sweep removes.
    static const std::uint64_t salt = std::random_device{}();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%ld-%llu-%llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(serial), static_cast<unsigned long long>(salt));
    return std::string(kTempPrefix) + buffer;
}

// Sweeps `dir` of dead writers' temporaries unless this process did so less
// than a minute ago: writing many objects into one large directory lists it
// once, not once per object. The memory of swept directories is bounded.
void sweep_now_and_then(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return;
    using Clock = std::chrono::steady_clock;
    static std::map<std::pair<dev_t, ino_t>, Clock::time_point> swept;
    static pid_t swept_by = 0;
    const Clock::time_point now = Clock::now();
    if (swept_by != ::getpid() || swept.size() >= 1024) {
        swept.clear();  // a forked process sweeps for itself
        swept_by = ::getpid();
    }
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    const auto found = swept.find(key);
    if (found != swept.end() && now - found->second < std::chrono::minutes(1)) return;
    swept[key] = now;
    remove_stale_temporaries(dir);
}

void write_all(int fd, std::string_view bytes, std::string_view shown) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            io_failure("write a temporary file for", shown, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

Fd parent_of(const StagedChange& change, bool create) {
    const std::vector<std::string> parts = key_components(change.key);
    return open_beneath(change.table->dir.get(), parts, parts.size() - 1, create, change.key);
}

// The directory `parent` must take a new entry (or lose one) for `key`.
void require_writable(int parent, const std::string& key) {
    if (::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) == 0) return;
    if (errno == EACCES || errno == EPERM || errno == EROFS)
        throw FsError(state::kInsufficientPrivilege,
                      "the directory of \"" + key + "\" cannot be written: " + errno_text(errno));
    io_failure("examine the directory of", key, errno);
}

}  // namespace

namespace detail {

// Removes the directories of the key `parts` that are empty, deepest first,
// stopping at the first that is not (or cannot be removed) and never
// removing the table's directory. Each round opens the key's directories
// from the table's directory, a component at a time without following
// links, and holds the descriptors of at most kHeldLevels of them.
void remove_empty_directories(int table_dir, const std::vector<std::string>& parts) noexcept try {
    std::size_t depth = parts.size() - 1;  // directories of the key still standing
    while (depth > 0) {
        const std::size_t first = depth > kHeldLevels ? depth - kHeldLevels : 0;
        std::vector<Fd> held;  // held[i]: the directory of the first `first + i` components
        held.push_back(open_beneath(table_dir, parts, first, false, ""));
        if (!held.back().valid()) return;
        for (std::size_t i = first; i + 1 < depth; ++i) {
            Fd next(open_directory_at(held.back().get(), parts[i].c_str()));
            if (!next.valid()) return;
            held.push_back(std::move(next));
        }
        for (std::size_t i = held.size(); i-- > 0;) {
            if (::unlinkat(held[i].get(), parts[first + i].c_str(), AT_REMOVEDIR) != 0) return;
            --depth;
        }
    }
} catch (...) {
    // Best effort: a directory left standing is only untidy.
}

std::string leaf_of(const std::string& key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace detail

StagedChange stage_write(const std::shared_ptr<const TableDir>& table, const std::string& key, std::string_view body) {
    StagedChange change{table, key, std::nullopt};
    Fd parent = parent_of(change, /*create=*/true);
    // A directory under the key would make the rename at commit fail.
    struct stat st {};
    const std::string leaf = leaf_of(key);
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        throw FsError(state::kWrongObjectType, "key \"" + key + "\" names a directory",
                      std::string("An object cannot replace a directory; its key must name a file or nothing."));
    sweep_now_and_then(parent.get());
    const std::string name = new_temp_name();
    Fd file(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) io_failure("create a temporary file for", key, errno);
    change.temp_name = name;
    try {
        write_all(file.get(), body, key);
        fsync_or_throw(file.get(), key);
    } catch (...) {
        ::unlinkat(parent.get(), name.c_str(), 0);
        throw;
    }
    return change;
}

StagedChange stage_remove(const std::shared_ptr<const TableDir>& table, const std::string& key) {
    StagedChange change{table, key, std::nullopt};
    const Fd parent = parent_of(change, /*create=*/false);
    if (parent.valid()) require_writable(parent.get(), key);  // a missing directory: nothing to remove
    return change;
}

void apply_change(const StagedChange& change) {
    // The one-change case of a transaction's commit, on the table's own root.
    Intent one;
    one.changes.push_back({change.table->root_path, change.table->below_path, change.key, change.temp_name});
    apply_intent(
        one, [&change](const std::string&) { return Fd(::fcntl(change.table->root.get(), F_DUPFD_CLOEXEC, 0)); },
        /*replay=*/false);
}

bool discard_change(const StagedChange& change) noexcept {
    if (!change.temp_name) return true;
    try {
        Fd parent = parent_of(change, /*create=*/false);
        if (!parent.valid()) return false;
        return ::unlinkat(parent.get(), change.temp_name->c_str(), 0) == 0 || errno == ENOENT;
    } catch (...) {
        return false;
    }
}

}  // namespace ostrel::fs
