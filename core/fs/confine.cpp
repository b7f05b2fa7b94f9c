// Roots, locations' directories and confined opening.
#include "core/fs/confine.hpp"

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

#include "core/fs/internal.hpp"
#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::fs {

using namespace detail;

std::vector<std::string> parse_allowed_roots(std::string_view setting) {
    std::vector<std::string> roots;
    std::size_t start = 0;
    while (start <= setting.size()) {
        std::size_t end = setting.find(':', start);
        if (end == std::string_view::npos) end = setting.size();
        const std::string_view entry = setting.substr(start, end - start);
        if (!entry.empty())
            if (std::optional<std::string> root = normalise_absolute(entry)) roots.push_back(std::move(*root));
        start = end + 1;
    }
    return roots;
}

std::string location_directory(std::string_view url) {
    constexpr std::string_view kScheme = "file://";
    if (url.substr(0, kScheme.size()) != kScheme)
        throw FsError(state::kFdwInvalidOptionValue, "the url of a filesystem location must begin with \"file://\"");
    std::string_view rest = url.substr(kScheme.size());
    // "localhost" names this machine, as the empty host does; the path
    // follows it at once ("file://localhost" alone has no path).
    constexpr std::string_view kLocalhost = "localhost";
    if (rest.size() > kLocalhost.size() && rest[kLocalhost.size()] == '/' &&
        std::equal(kLocalhost.begin(), kLocalhost.end(), rest.begin(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); }))
        rest.remove_prefix(kLocalhost.size());
    std::optional<std::string> path = normalise_absolute(rest);
    if (!path)
        throw FsError(state::kFdwInvalidOptionValue,
                      "the url of a filesystem location must be \"file://\" followed by an absolute path "
                      "without \".\" or \"..\" components");
    return *path;
}

Fd open_beneath(int base, const std::vector<std::string>& components, std::size_t count, bool create,
                std::string_view shown) {
    // The last directory opened here (none yet: `base` itself, not owned).
    Fd current;
    int at = base;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = components[i].c_str();
        int fd = open_directory_at(at, name);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) io_failure("create directory", shown, errno);
            // The new entry must survive a crash once a file below it does.
            fsync_or_throw(at, shown);
            fd = open_directory_at(at, name);
        }
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT) return Fd();
            if (error == ELOOP || error == ENOTDIR) {
                struct stat st {};
                if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    throw FsError(state::kInsufficientPrivilege,
                                  (shown.empty() ? "" : "key ") + described(shown) + " leads through a symbolic link",
                                  std::string("Symbolic links are not followed below an allowed root."));
                throw FsError(state::kWrongObjectType, (shown.empty() ? "" : "key ") + described(shown) +
                                                           " leads through a file that is not a directory");
            }
            io_failure("open directory", shown, error);
        }
        current = Fd(fd);
        at = current.get();
    }
    if (!current.valid()) {
        // No component: a descriptor of `base` of the caller's own.
        current = Fd(::fcntl(base, F_DUPFD_CLOEXEC, 0));
        if (!current.valid()) io_failure("open directory", shown, errno);
    }
    return current;
}

namespace {

[[noreturn]] void root_open_failure(const std::string& root, int error) {
    throw FsError(error == ENOENT ? state::kUndefinedFile : state::kIoError,
                  "could not open the root \"" + root + "\" of ostrel.allowed_local_fs_paths: " + errno_text(error));
}

// The process's effective user, read once: a backend never changes it.
uid_t server_user() {
    static const uid_t user = ::geteuid();
    return user;
}

bool trusted_owner(uid_t owner) { return owner == 0 || owner == server_user(); }

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// What check_directory_control demands: only root or this process's user can
// change the directory's entries.
bool under_control(const struct stat& st) { return trusted_owner(st.st_uid) && !writable_by_others(st); }

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Refuses the directory open as `dir` unless only root or this process's
// user can change its entries. `what` names it in the message. Returns what
// fstat read of it.
struct stat check_directory_control(int dir, const std::string& what) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) throw FsError(state::kIoError, "could not stat " + what + ": " + errno_text(errno));
    if (!trusted_owner(st.st_uid))
        throw FsError(state::kInsufficientPrivilege, what + " is owned by another user",
                      "It is owned by user ID " + std::to_string(st.st_uid) +
                          "; only root and the server's operating system user (user ID " +
                          std::to_string(server_user()) + ") are trusted with it.");
    if (writable_by_others(st))
        throw FsError(state::kInsufficientPrivilege, what + " is writable by group or others",
                      "Its mode is " + octal_mode(st.st_mode) +
                          "; every directory from a root to a table's directory must be writable by its owner only.");
    return st;
}

std::string root_named(const std::string& root) { return "the root \"" + root + "\" of ostrel.allowed_local_fs_paths"; }

}  // namespace

Fd open_root(const std::string& root, struct stat* opened) {
    // At most this many links are followed at the root itself, as the
    // system's own limit on links in one resolution.
    constexpr int kMaxLinks = 40;
    std::string path = root;
    Fd base;  // the directory of the last link followed; relative targets start there
    for (int links = 0;; ++links) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const std::size_t slash = path.rfind('/');
        std::string parent_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty()) name = ".";  // the root directory of the system
        // The directories leading to the last name, as the system resolves them.
        Fd parent(
            ::openat(base.valid() ? base.get() : AT_FDCWD, parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) root_open_failure(root, errno);
        Fd dir(open_directory_at(parent.get(), name.c_str()));
        if (dir.valid()) {
            const struct stat st = check_directory_control(dir.get(), root_named(root));
            if (opened != nullptr) *opened = st;
            return dir;
        }
        if (errno != ELOOP && errno != ENOTDIR) root_open_failure(root, errno);
        // Perhaps a link: its owner is read from the link itself, and its
        // target from the same descriptor, so no other link can stand in.
        Fd link(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!link.valid() || ::fstat(link.get(), &st) != 0) root_open_failure(root, errno);
        if (!S_ISLNK(st.st_mode)) root_open_failure(root, ENOTDIR);
        if (!trusted_owner(st.st_uid))
            throw FsError(state::kInsufficientPrivilege, root_named(root) + " is a symbolic link owned by another user",
                          "The link is owned by user ID " + std::to_string(st.st_uid) +
                              "; only links of root and of the server's operating system user (user ID " +
                              std::to_string(server_user()) + ") are followed.");
        if (links == kMaxLinks) root_open_failure(root, ELOOP);
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(link.get(), "", target, sizeof target);
        if (length < 0) root_open_failure(root, errno);
        if (static_cast<std::size_t>(length) >= sizeof target || length == 0) root_open_failure(root, ENAMETOOLONG);
        path.assign(target, static_cast<std::size_t>(length));
        base = std::move(parent);
    }
}

Fd open_confined_directory(const std::vector<std::string>& roots, const std::string& directory, bool create) {
    return std::move(open_table_directory(roots, directory, create).dir);
}

namespace {

// The deepest root that contains `directory`: the most specific choice of the
// administrator, whatever the order of the setting.
const std::string& deepest_root(const std::vector<std::string>& roots, const std::string& directory) {
    if (roots.empty())
        throw FsError(state::kInsufficientPrivilege, "no local filesystem path is allowed",
                      std::string("ostrel.allowed_local_fs_paths is empty"));
    const std::string* chosen = nullptr;
    for (const std::string& root : roots) {
        const bool is_root = directory == root;
        const bool below = root == "/"
                               ? directory.size() > 1
                               : directory.size() > root.size() && directory.compare(0, root.size(), root) == 0 &&
                                     directory[root.size()] == '/';
        if ((is_root || below) && (chosen == nullptr || root.size() > chosen->size())) chosen = &root;
    }
    if (chosen == nullptr)
        throw FsError(state::kInsufficientPrivilege,
                      "the directory of the foreign table is not below any root of ostrel.allowed_local_fs_paths");
    return *chosen;
}

// Whether `st` is the directory of identity (device, inode) and passes the
// checks of check_directory_control.
bool same_controlled_directory(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
    return S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode && under_control(st);
}

}  // namespace

TableDir open_table_directory(const std::vector<std::string>& roots, const std::string& directory, bool create) {
    const std::string& root = deepest_root(roots, directory);
    TableDir table;
    table.root_path = root;
    struct stat st {};
    table.root = open_root(root, &st);
    table.root_device = st.st_dev;
    table.root_inode = st.st_ino;
    table.below = split_path(std::string_view(directory).substr(root.size()));
    table.below_path = join(table.below, table.below.size());
    // One level at a time, so that each directory on the way is checked
    // through the descriptor that the next level is opened from.
    for (std::size_t i = 0; i < table.below.size(); ++i) {
        Fd next = open_beneath(table.dir.valid() ? table.dir.get() : table.root.get(), {table.below[i]}, 1, create, "");
        if (!next.valid()) throw FsError(state::kUndefinedFile, "the directory of the foreign table does not exist");
        st = check_directory_control(next.get(),
                                     "the directory \"" + join(table.below, i + 1) + "\" below " + root_named(root));
        table.below_ids.emplace_back(st.st_dev, st.st_ino);
        if (table.dir.valid()) table.between.push_back(std::move(table.dir));
        table.dir = std::move(next);
    }
    if (!table.dir.valid()) {
        // The table's directory is the root itself.
        table.dir = Fd(::fcntl(table.root.get(), F_DUPFD_CLOEXEC, 0));
        if (!table.dir.valid()) root_open_failure(root, errno);
    }
    return table;
}

bool still_current(const TableDir& table) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, table.root_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_controlled_directory(st, table.root_device, table.root_inode))
        return false;
    int parent = table.root.get();
    for (std::size_t i = 0; i < table.below.size(); ++i) {
        if (::fstatat(parent, table.below[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_controlled_directory(st, table.below_ids[i].first, table.below_ids[i].second))
            return false;
        if (i < table.between.size()) parent = table.between[i].get();
    }
    return true;
}

std::shared_ptr<const TableDir> OpenTables::open(const std::vector<std::string>& roots, const std::string& directory,
                                                 bool create) {
    const std::string& root = deepest_root(roots, directory);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->directory != directory) continue;
        if (it->table->root_path == root && still_current(*it->table)) {
            std::rotate(it, it + 1, entries_.end());
            return entries_.back().table;
        }
        entries_.erase(it);
        break;
    }
    auto table = std::make_shared<const TableDir>(open_table_directory(roots, directory, create));
    if (capacity_ == 0) return table;
    if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
    entries_.push_back(Entry{directory, table});
    return table;
}

std::size_t OpenTables::descriptors() const noexcept {
    std::size_t count = 0;
    for (const Entry& entry : entries_) count += 2 + entry.table->between.size();
    return count;
}

}  // namespace ostrel::fs
