// Filesystem access for local filesystem locations: confined opening, the
// ordered walk with pruning, the scan plan, and atomic replacement.
#include "core/fs_core.hpp"

#include "core/fs_intent.hpp"
#include "core/fs_internal.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::fs {

namespace {
constexpr std::size_t kMaxName = NAME_MAX;
constexpr std::size_t kMaxPath = PATH_MAX - 1;

std::string errno_text(int error) { return std::strerror(error); }

// How messages name a path: a key in quotes, or (empty) the table's directory.
std::string described(std::string_view shown) {
    return shown.empty() ? std::string("the table's directory") : "\"" + std::string(shown) + "\"";
}

}  // namespace

namespace detail {

[[noreturn]] void io_failure(const std::string& what, std::string_view shown, int error) {
    throw FsError(error == ENOENT ? state::kUndefinedFile : state::kIoError,
                  "could not " + what + " " + described(shown) + ": " + errno_text(error));
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace detail

using namespace detail;

namespace {

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

// Splits at `separator`; empty pieces are dropped unless `keep_empty`.
std::vector<std::string> split_on(std::string_view text, char separator, bool keep_empty = false) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (keep_empty || end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A decimal number without sign or leading zeros (but "0"), within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::string> normalise_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts = split_path(path);
    for (const std::string& part : parts)
        if (is_dot(part)) return std::nullopt;
    return "/" + join(parts, parts.size());
}

void (*interrupt_check)() = nullptr;

}  // namespace

namespace detail {

// Opens `name` in `dir` as a directory without following a link. -1 with errno.
int open_directory_at(int dir, const char* name) {
    return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void fsync_or_throw(int fd, std::string_view shown) {
    if (::fsync(fd) != 0) io_failure("fsync", shown, errno);
}

void check_interrupts() {
    if (interrupt_check != nullptr) interrupt_check();
}

}  // namespace detail

void set_interrupt_check(void (*check)()) { interrupt_check = check; }

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Paths and keys.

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
        throw FsError(state::kFdwInvalidOptionValue,
                      "the url of a filesystem location must begin with \"file://\"");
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

std::vector<std::string> relative_components(std::string_view path, std::string_view what) {
    if (path.find('\0') != std::string_view::npos)
        throw FsError(state::kFdwInvalidOptionValue, std::string(what) + " must not contain NUL bytes");
    std::vector<std::string> parts = split_path(path);
    for (const std::string& part : parts) {
        if (is_dot(part))
            throw FsError(state::kFdwInvalidOptionValue,
                          std::string(what) + " must not contain \".\" or \"..\" components");
        if (part.size() > kMaxName)
            throw FsError(state::kFdwInvalidOptionValue, std::string(what) + " has a component that is too long");
    }
    return parts;
}

KeyProblem check_key(std::string_view key) noexcept {
    if (key.empty()) return KeyProblem::kEmpty;
    if (key.find('\0') != std::string_view::npos) return KeyProblem::kNulByte;
    if (key.front() == '/') return KeyProblem::kAbsolute;
    if (key.size() > kMaxPath) return KeyProblem::kTooLong;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        const std::string_view part = key.substr(start, end - start);
        if (part.empty()) return KeyProblem::kEmptyComponent;
        if (is_dot(part)) return KeyProblem::kDotComponent;
        if (part.substr(0, kTempPrefix.size()) == kTempPrefix) return KeyProblem::kReservedName;
        if (part.size() > kMaxName) return KeyProblem::kTooLong;
        start = end + 1;
    }
    return KeyProblem::kNone;
}

std::string key_problem_text(KeyProblem problem) {
    switch (problem) {
        case KeyProblem::kNone: return "";
        case KeyProblem::kEmpty: return "the key is empty";
        case KeyProblem::kNulByte: return "the key contains a NUL byte";
        case KeyProblem::kAbsolute: return "the key begins with \"/\"";
        case KeyProblem::kEmptyComponent: return "the key has an empty path component";
        case KeyProblem::kDotComponent: return "the key has a \".\" or \"..\" path component";
        case KeyProblem::kReservedName:
            return "the key has a path component beginning with \"" + std::string(kTempPrefix) + "\"";
        case KeyProblem::kTooLong: return "the key or one of its path components is too long";
    }
    return "the key is invalid";
}

std::vector<std::string> key_components(std::string_view key) {
    const KeyProblem problem = check_key(key);
    if (problem != KeyProblem::kNone)
        throw FsError(state::kInvalidParameterValue, "invalid key", key_problem_text(problem));
    return split_path(key);
}

Fd open_beneath(int base, const std::vector<std::string>& components, std::size_t count, bool create,
                std::string_view shown) {
    Fd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) io_failure("open directory", shown, errno);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = components[i].c_str();
        int fd = open_directory_at(current.get(), name);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST)
                io_failure("create directory", shown, errno);
            // The new entry must survive a crash once a file below it does.
            fsync_or_throw(current.get(), shown);
            fd = open_directory_at(current.get(), name);
        }
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT) return Fd();
            if (error == ELOOP || error == ENOTDIR) {
                struct stat st {};
                if (::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    throw FsError(state::kInsufficientPrivilege,
                                  (shown.empty() ? "" : "key ") + described(shown) + " leads through a symbolic link",
                                  std::string("Symbolic links are not followed below an allowed root."));
                throw FsError(state::kWrongObjectType, (shown.empty() ? "" : "key ") + described(shown) +
                                                           " leads through a file that is not a directory");
            }
            io_failure("open directory", shown, error);
        }
        current = Fd(fd);
    }
    return current;
}

namespace {

[[noreturn]] void root_open_failure(const std::string& root, int error) {
    throw FsError(error == ENOENT ? state::kUndefinedFile : state::kIoError,
                  "could not open the root \"" + root + "\" of ostrel.allowed_local_fs_paths: " + errno_text(error));
}

bool trusted_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Refuses the directory open as `dir` unless only root or this process's
// user can change its entries. `what` names it in the message.
void check_directory_control(int dir, const std::string& what) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) throw FsError(state::kIoError, "could not stat " + what + ": " + errno_text(errno));
    if (!trusted_owner(st.st_uid))
        throw FsError(state::kInsufficientPrivilege, what + " is owned by another user",
                      "It is owned by user ID " + std::to_string(st.st_uid) +
                          "; only root and the server's operating system user (user ID " + std::to_string(::geteuid()) +
                          ") are trusted with it.");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw FsError(state::kInsufficientPrivilege, what + " is writable by group or others",
                      "Its mode is " + octal_mode(st.st_mode) +
                          "; every directory from a root to a table's directory must be writable by its owner only.");
}

std::string root_named(const std::string& root) { return "the root \"" + root + "\" of ostrel.allowed_local_fs_paths"; }

}  // namespace

Fd open_root(const std::string& root) {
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
            check_directory_control(dir.get(), root_named(root));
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
                              std::to_string(::geteuid()) + ") are followed.");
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

TableDir open_table_directory(const std::vector<std::string>& roots, const std::string& directory, bool create) {
    if (roots.empty())
        throw FsError(state::kInsufficientPrivilege, "no local filesystem path is allowed",
                      std::string("ostrel.allowed_local_fs_paths is empty"));
    // The deepest root that contains the directory: the most specific choice
    // of the administrator, whatever the order of the setting.
    const std::string* chosen = nullptr;
    for (const std::string& root : roots) {
        const bool is_root = directory == root;
        const bool below = root == "/" ? directory.size() > 1
                                       : directory.size() > root.size() &&
                                             directory.compare(0, root.size(), root) == 0 &&
                                             directory[root.size()] == '/';
        if ((is_root || below) && (chosen == nullptr || root.size() > chosen->size())) chosen = &root;
    }
    if (chosen == nullptr)
        throw FsError(state::kInsufficientPrivilege,
                      "the directory of the foreign table is not below any root of ostrel.allowed_local_fs_paths");
    const std::string& root = *chosen;
    TableDir table;
    table.root_path = root;
    table.root = open_root(root);
    table.below = split_path(std::string_view(directory).substr(root.size()));
    table.dir = Fd(::fcntl(table.root.get(), F_DUPFD_CLOEXEC, 0));
    if (!table.dir.valid()) root_open_failure(root, errno);
    // One level at a time, so that each directory on the way is checked
    // through the descriptor that the next level is opened from.
    for (std::size_t i = 0; i < table.below.size(); ++i) {
        Fd next = open_beneath(table.dir.get(), {table.below[i]}, 1, create, "");
        if (!next.valid()) throw FsError(state::kUndefinedFile, "the directory of the foreign table does not exist");
        check_directory_control(next.get(),
                                "the directory \"" + join(table.below, i + 1) + "\" below " + root_named(root));
        table.dir = std::move(next);
    }
    return table;
}

// ---------------------------------------------------------------------------
// Key bounds.

void KeyBounds::restrict_lower(std::string value, bool inclusive) {
    if (!lower || value > *lower || (value == *lower && !inclusive)) {
        lower = std::move(value);
        lower_inclusive = inclusive;
    }
}

void KeyBounds::restrict_upper(std::string value, bool inclusive) {
    if (!upper || value < *upper || (value == *upper && !inclusive)) {
        upper = std::move(value);
        upper_inclusive = inclusive;
    }
}

void KeyBounds::restrict_prefix(const std::string& prefix) {
    restrict_lower(prefix, true);
    if (std::optional<std::string> successor = prefix_successor(prefix)) restrict_upper(std::move(*successor), false);
}

bool KeyBounds::admits(std::string_view key) const {
    if (empty) return false;
    if (lower) {
        const int c = key.compare(*lower);
        if (c < 0 || (c == 0 && !lower_inclusive)) return false;
    }
    if (upper) {
        const int c = key.compare(*upper);
        if (c > 0 || (c == 0 && !upper_inclusive)) return false;
    }
    return true;
}

bool KeyBounds::excludes_subtree(std::string_view prefix) const {
    if (empty) return true;
    // Keys below are > prefix and < successor(prefix).
    if (upper && prefix >= std::string_view(*upper)) return true;
    if (lower) {
        std::optional<std::string> successor = prefix_successor(prefix);
        if (successor && *successor <= *lower) return true;
    }
    return false;
}

bool KeyBounds::beyond(std::string_view key) const {
    if (empty) return true;
    if (!upper) return false;
    const int c = key.compare(*upper);
    return c > 0 || (c == 0 && !upper_inclusive);
}

std::optional<std::string> prefix_successor(std::string_view prefix) {
    std::string out(prefix);
    while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
    if (out.empty()) return std::nullopt;
    out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
    return out;
}

// ---------------------------------------------------------------------------
// Listing.

namespace {

// False when the name is missing or not a regular file; a file that cannot
// be examined (a directory the server may list but not search) is a failure,
// not a file that is not there.
bool stat_regular(int dir, const char* name, FileEntry& entry, std::string_view shown) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        io_failure("stat file", shown, errno);
    }
    if (!S_ISREG(st.st_mode)) return false;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime_sec = st.st_mtim.tv_sec;
    entry.mtime_nsec = st.st_mtim.tv_nsec;
    return true;
}

std::optional<std::string> read_regular_at(int dir, const std::string& name, FileEntry& entry,
                                           std::uint64_t max_size) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Removed, or replaced by a link, since it was listed.
        if (errno == ENOENT || errno == ELOOP) return std::nullopt;
        io_failure("open file", entry.key, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) io_failure("stat file", entry.key, errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        throw FsError(state::kProgramLimitExceeded, "file \"" + entry.key + "\" is too large to be read as a value",
                      "It has " + std::to_string(st.st_size) + " bytes; at most " + std::to_string(max_size) +
                          " fit.");
    std::string body;
    body.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    for (;;) {
        if (have == body.size()) {
            // The file may have grown since fstat: read on, within the bound.
            if (body.size() >= max_size) {
                char probe;
                const ssize_t n = ::read(fd.get(), &probe, 1);
                if (n == 0) break;
                if (n < 0 && errno == EINTR) continue;
                throw FsError(state::kProgramLimitExceeded,
                              "file \"" + entry.key + "\" is too large to be read as a value");
            }
            body.resize(std::min<std::uint64_t>(max_size, body.size() + 65536));
        }
        check_interrupts();
        const ssize_t n = ::read(fd.get(), body.data() + have, body.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_failure("read file", entry.key, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    body.resize(have);
    entry.size = have;
    entry.mtime_sec = st.st_mtim.tv_sec;
    entry.mtime_nsec = st.st_mtim.tv_nsec;
    return body;
}

class TreeWalker final : public FileSource {
public:
    TreeWalker(int table_dir, KeyBounds bounds) : bounds_(std::move(bounds)) {
        if (bounds_.empty) return;
        Fd dir(::fcntl(table_dir, F_DUPFD_CLOEXEC, 0));
        if (!dir.valid()) io_failure("open directory", "", errno);
        push(std::move(dir), "", "");
    }

    bool next(FileEntry& entry) override {
        while (!stack_.empty()) {
            check_interrupts();
            Frame& frame = stack_.back();
            if (frame.next == frame.names.size() || (!frame.dir.valid() && !reopen_top())) {
                stack_.pop_back();
                continue;
            }
            const Name& name = frame.names[frame.next++];
            std::string key = frame.prefix + name.text;
            if (name.is_dir) {
                key += '/';
                if (bounds_.beyond(key)) return finish();
                if (bounds_.excludes_subtree(key)) continue;
                // O_NOFOLLOW: a directory replaced by a link since the
                // listing is not entered.
                Fd child(open_directory_at(frame.dir.get(), name.text.c_str()));
                if (!child.valid()) {
                    // Removed, or replaced by a link or a file, since the listing.
                    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
                    io_failure("open directory", std::string_view(key).substr(0, key.size() - 1), errno);
                }
                push(std::move(child), std::move(key), name.text);
                continue;
            }
            if (bounds_.beyond(key)) return finish();
            if (!bounds_.admits(key)) continue;
            ++stats_.files;
            if (!stat_regular(frame.dir.get(), name.text.c_str(), entry, key)) continue;
            entry.key = std::move(key);
            current_leaf_ = name.text;
            return true;
        }
        return false;
    }

    std::optional<std::string> read_body(FileEntry& entry, std::uint64_t max_size) override {
        if (stack_.empty()) throw FsError(state::kIoError, "no current file to read");
        return read_regular_at(stack_.back().dir.get(), current_leaf_, entry, max_size);
    }

private:
    struct Name {
        std::string text;
        bool is_dir = false;
        // Keys below a directory sort as its name followed by '/'.
        bool operator<(const Name& other) const {
            const std::size_t common = std::min(text.size(), other.text.size());
            const int c = std::memcmp(text.data(), other.text.data(), common);
            if (c != 0) return c < 0;
            auto at = [](const Name& n, std::size_t i) -> int {
                if (i < n.text.size()) return static_cast<unsigned char>(n.text[i]);
                if (i == n.text.size() && n.is_dir) return '/';
                return -1;
            };
            for (std::size_t i = common;; ++i) {
                const int a = at(*this, i), b = at(other, i);
                if (a != b) return a < b;
                if (a < 0) return false;
            }
        }
    };
    // One level of the walk. Only the table's directory and the deepest
    // kHeldLevels levels keep their descriptor (`dir`); the others are
    // opened again by `name` when the walk returns to them, and must still
    // be the directory that was listed (`device`, `inode`).
    struct Frame {
        Fd dir;
        std::string prefix;
        std::string name;  // in the level above; empty for the table's directory
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<Name> names;
        std::size_t next = 0;
    };

    bool finish() {
        stack_.clear();
        return false;
    }

    // Opens the levels from the nearest one that holds its descriptor down
    // to the deepest, each by its name without following links, and keeps
    // the descriptors of the deepest kHeldLevels. False when one of them is
    // gone or is no longer the directory that was listed: the rest of the
    // deepest level is then skipped.
    bool reopen_top() {
        std::size_t held = stack_.size() - 1;
        while (!stack_[held].dir.valid()) --held;  // the table's directory is always held
        Fd current;
        int at = stack_[held].dir.get();
        for (std::size_t level = held + 1; level < stack_.size(); ++level) {
            Frame& frame = stack_[level];
            Fd opened(open_directory_at(at, frame.name.c_str()));
            if (!opened.valid()) {
                if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
                io_failure("open directory", std::string_view(frame.prefix).substr(0, frame.prefix.size() - 1), errno);
            }
            struct stat st {};
            if (::fstat(opened.get(), &st) != 0) io_failure("stat directory", frame.prefix, errno);
            if (st.st_dev != frame.device || st.st_ino != frame.inode) return false;
            if (level + kHeldLevels >= stack_.size()) {
                frame.dir = std::move(opened);
                at = frame.dir.get();
            } else {
                current = std::move(opened);
                at = current.get();
            }
        }
        return true;
    }

    void push(Fd dir, std::string prefix, const std::string& name) {
        ++stats_.directories;
        Frame frame;
        frame.prefix = std::move(prefix);
        frame.name = name;
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) io_failure("stat directory", frame.prefix, errno);
        frame.device = st.st_dev;
        frame.inode = st.st_ino;
        // The listing reads through a descriptor of its own (a duplicate
        // would share the read position with every other walk of the same
        // directory); the frame keeps `dir` for opening its entries.
        const std::string shown = frame.prefix.empty() ? "." : frame.prefix.substr(0, frame.prefix.size() - 1);
        const int list_fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (list_fd < 0) io_failure("open directory", shown, errno);
        DIR* listing = ::fdopendir(list_fd);
        if (listing == nullptr) {
            const int error = errno;
            ::close(list_fd);
            io_failure("list directory", shown, error);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
        for (;;) {
            check_interrupts();
            errno = 0;
            const dirent* ent = ::readdir(listing);
            if (ent == nullptr) {
                if (errno != 0) io_failure("list directory", shown, errno);
                break;
            }
            const std::string_view text(ent->d_name);
            if (is_dot(text) || text.substr(0, kTempPrefix.size()) == kTempPrefix) continue;
            bool is_dir = false;
            if (ent->d_type == DT_DIR) {
                is_dir = true;
            } else if (ent->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir.get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    io_failure("stat file", frame.prefix + std::string(text), errno);
                }
                if (S_ISDIR(st.st_mode)) is_dir = true;
                else if (!S_ISREG(st.st_mode)) continue;
            } else if (ent->d_type != DT_REG) {
                continue;  // links, devices, pipes, sockets
            }
            // Names outside the bounds are dropped now, keeping the list small.
            std::string key = frame.prefix + std::string(text);
            if (is_dir) {
                key += '/';
                if (bounds_.excludes_subtree(key)) continue;
            } else if (!bounds_.admits(key)) {
                continue;
            }
            frame.names.push_back(Name{std::string(text), is_dir});
        }
        std::sort(frame.names.begin(), frame.names.end());
        frame.dir = std::move(dir);
        stack_.push_back(std::move(frame));
        // Lets go of the descriptor of the level that left the held window.
        if (stack_.size() > kHeldLevels + 1) stack_[stack_.size() - 1 - kHeldLevels].dir = Fd();
    }

    KeyBounds bounds_;
    std::vector<Frame> stack_;
    std::string current_leaf_;
};

class KeyLookup final : public FileSource {
public:
    KeyLookup(int table_dir, std::vector<std::string> keys, const KeyBounds& bounds) : table_dir_(table_dir) {
        for (std::string& key : keys)
            if (check_key(key) == KeyProblem::kNone && bounds.admits(key)) keys_.push_back(std::move(key));
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    }

    bool next(FileEntry& entry) override {
        while (next_ < keys_.size()) {
            check_interrupts();
            const std::string& key = keys_[next_++];
            const std::vector<std::string> parts = split_path(key);
            Fd parent = open_for_search(parts, key);
            stats_.directories += parts.size() - 1;
            if (!parent.valid()) continue;
            ++stats_.files;
            if (!stat_regular(parent.get(), parts.back().c_str(), entry, key)) continue;
            entry.key = key;
            parent_ = std::move(parent);
            leaf_ = parts.back();
            return true;
        }
        return false;
    }

    std::optional<std::string> read_body(FileEntry& entry, std::uint64_t max_size) override {
        if (!parent_.valid()) throw FsError(state::kIoError, "no current file to read");
        return read_regular_at(parent_.get(), leaf_, entry, max_size);
    }

private:
    // The key's directory, each component opened relative to the one above
    // with O_PATH (so that a directory needs only be searchable, as for
    // opening the path directly) and without following links. Invalid when a
    // component is missing, a link or not a directory: the key names no file
    // of the table.
    Fd open_for_search(const std::vector<std::string>& parts, const std::string& key) const {
        Fd current(::fcntl(table_dir_, F_DUPFD_CLOEXEC, 0));
        if (!current.valid()) io_failure("open directory", "", errno);
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            Fd next(::openat(current.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Fd();
                io_failure("open directory", join(parts, i + 1), errno);
            }
            // O_PATH with O_NOFOLLOW could yield the link itself.
            struct stat st {};
            if (::fstat(next.get(), &st) != 0) io_failure("stat directory", key, errno);
            if (!S_ISDIR(st.st_mode)) return Fd();
            current = std::move(next);
        }
        return current;
    }

    int table_dir_;
    std::vector<std::string> keys_;
    std::size_t next_ = 0;
    Fd parent_;
    std::string leaf_;
};

}  // namespace

std::unique_ptr<FileSource> walk_tree(int table_dir, KeyBounds bounds) {
    return std::make_unique<TreeWalker>(table_dir, std::move(bounds));
}

std::unique_ptr<FileSource> look_up_keys(int table_dir, std::vector<std::string> keys, const KeyBounds& bounds) {
    return std::make_unique<KeyLookup>(table_dir, std::move(keys), bounds);
}

// ---------------------------------------------------------------------------
// The scan plan.

LikePrefix like_prefix(std::string_view pattern) {
    LikePrefix out;
    std::size_t i = 0;
    for (; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%' || c == '_') break;
        if (c == '\\') {
            if (i + 1 == pattern.size()) return LikePrefix{out.prefix, false};  // malformed: the server says so
            out.prefix += pattern[++i];
            continue;
        }
        out.prefix += c;
    }
    out.prefix_only = i + 1 == pattern.size() && pattern[i] == '%';
    return out;
}

std::int64_t to_server_micros(std::int64_t sec, std::int64_t nsec) noexcept {
    constexpr std::int64_t kUnixToServerEpoch = 946684800;  // seconds from 1970-01-01 to 2000-01-01
    // The server's range of timestamps: from 4714-11-24 BC 00:00 UTC
    // (included) to 294277-01-01 00:00 UTC (excluded), in seconds of the
    // Unix epoch.
    constexpr std::int64_t kFirstSecond = -211813488000 + kUnixToServerEpoch;
    constexpr std::int64_t kEndSecond = 9223371331200 + kUnixToServerEpoch;
    if (sec < kFirstSecond) return kMinusInfinityMicros;
    if (sec >= kEndSecond) return kInfinityMicros;
    // Within the range nothing overflows; the nanoseconds of a time are
    // always 0 to 999,999,999.
    return (sec - kUnixToServerEpoch) * 1000000 + nsec / 1000;
}

namespace {

std::optional<std::int64_t> integer_of(const Cell& cell) {
    if (const auto* v = cell.get_if<std::int64_t>()) return *v;
    if (const auto* v = cell.get_if<std::int32_t>()) return *v;
    if (const auto* v = cell.get_if<std::int16_t>()) return *v;
    return std::nullopt;
}

bool is_comparison(std::string_view op) {
    return op == "=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

template <typename T>
bool compare(const T& a, std::string_view op, const T& b) {
    if (op == "=") return a == b;
    if (op == "<>") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    if (op == ">=") return a >= b;
    if constexpr (std::is_same_v<T, std::string_view>) {
        if (op == "^@") return a.substr(0, b.size()) == b;
    }
    return true;
}

bool test_value(const ScanPlan::Test& test, const FileEntry& entry, const Cell& value) {
    switch (test.field) {
        case ScanPlan::Test::Field::kKey:
            return compare<std::string_view>(entry.key, test.op, *value.get_if<std::string>());
        case ScanPlan::Test::Field::kSize:
            // A size beyond int64 cannot be stored in a bigint anyway.
            return compare<std::int64_t>(static_cast<std::int64_t>(entry.size), test.op, *integer_of(value));
        case ScanPlan::Test::Field::kModified:
            return compare<std::int64_t>(to_server_micros(entry.mtime_sec, entry.mtime_nsec), test.op,
                                         value.get_if<cell::Timestamptz>()->micros);
    }
    return true;
}

// The key bounds one comparison of the key with `value` implies.
void bound_key(KeyBounds& bounds, std::string_view op, const std::string& value) {
    if (op == "<") bounds.restrict_upper(value, false);
    else if (op == "<=") bounds.restrict_upper(value, true);
    else if (op == ">") bounds.restrict_lower(value, false);
    else if (op == ">=") bounds.restrict_lower(value, true);
    else if (op == "^@") bounds.restrict_prefix(value);
}

}  // namespace

ScanPlan plan_file_scan(const std::vector<Qual>& quals, const CompareRules& rules) {
    using Field = ScanPlan::Test::Field;
    ScanPlan plan;
    for (const Qual& qual : quals) {
        // Only the server's own operators are known by their names, and only
        // a known operand says which rows the condition keeps.
        if (!qual.builtin_operator || qual.operand_unknown) {
            plan.exact = false;
            continue;
        }
        std::optional<Field> field;
        if (qual.field == "key") field = Field::kKey;
        else if (qual.field == "size") field = Field::kSize;
        else if (qual.field == "last_modified") field = Field::kModified;
        std::vector<Cell> values;
        if (const Cell* cell = qual.value.cell()) values.push_back(*cell);
        else
            values = *qual.value.array();
        bool typed = field.has_value() && !(qual.value.is_array() && values.empty());
        for (const Cell& value : values) {
            if (!field) break;
            if (*field == Field::kKey) typed = typed && value.get_if<std::string>() != nullptr;
            else if (*field == Field::kSize) typed = typed && integer_of(value).has_value();
            else typed = typed && value.get_if<cell::Timestamptz>() != nullptr;
        }
        std::string op = qual.operator_name;
        if (typed && *field == Field::kKey && op == "~~" && !qual.value.is_array()) {
            // LIKE: the literal prefix bounds the walk; a pattern that is only
            // a prefix and '%' is decided here.
            if (!rules.deterministic) {
                plan.exact = false;
                continue;
            }
            const LikePrefix like = like_prefix(*values.front().get_if<std::string>());
            if (!like.prefix.empty()) plan.bounds.restrict_prefix(like.prefix);
            if (!like.prefix_only) {
                plan.exact = false;
                continue;
            }
            op = "^@";
            values = {Cell(like.prefix)};
        }
        const bool known_op = is_comparison(op) || (op == "^@" && !qual.value.is_array());
        bool usable = typed && known_op;
        if (usable && *field == Field::kKey) {
            const bool ordering = op != "=" && op != "<>" && op != "^@";
            usable = rules.deterministic && (!ordering || rules.byte_order);
        }
        if (!usable) {
            plan.exact = false;
            continue;
        }
        const bool any = !qual.value.is_array() || qual.use_or;
        if (*field == Field::kKey) {
            if (op == "=" && any) {
                std::vector<std::string> keys;
                for (const Cell& value : values) keys.push_back(*value.get_if<std::string>());
                if (plan.keys) {
                    std::sort(keys.begin(), keys.end());
                    std::vector<std::string> both;
                    std::sort(plan.keys->begin(), plan.keys->end());
                    std::set_intersection(plan.keys->begin(), plan.keys->end(), keys.begin(), keys.end(),
                                          std::back_inserter(both));
                    plan.keys = std::move(both);
                } else {
                    plan.keys = std::move(keys);
                }
            } else if (!qual.value.is_array()) {
                bound_key(plan.bounds, op, *values.front().get_if<std::string>());
            }
        }
        plan.tests.push_back(ScanPlan::Test{*field, std::move(op), std::move(values), any});
    }
    return plan;
}

bool passes(const ScanPlan& plan, const FileEntry& entry) {
    for (const ScanPlan::Test& test : plan.tests) {
        bool result = !test.any;
        for (const Cell& value : test.values) {
            const bool one = test_value(test, entry, value);
            if (test.any && one) {
                result = true;
                break;
            }
            if (!test.any && !one) {
                result = false;
                break;
            }
        }
        if (!result) return false;
    }
    return true;
}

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
void sweep_now_and_then(int dir, int root) {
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
    remove_stale_temporaries(dir, root);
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
    sweep_now_and_then(parent.get(), table->root.get());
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
    Fd parent = parent_of(change, /*create=*/false);
    if (!parent.valid()) {
        if (!change.temp_name) return;  // removal of something already gone
        throw FsError(state::kUndefinedFile, "the directory of \"" + change.key + "\" disappeared before commit");
    }
    const std::string leaf = leaf_of(change.key);
    if (change.temp_name) {
        if (::renameat(parent.get(), change.temp_name->c_str(), parent.get(), leaf.c_str()) != 0)
            io_failure("rename a temporary file onto", change.key, errno);
    } else if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
        // A directory under the key is no object: there is nothing to remove.
        io_failure("remove", change.key, errno);
    }
    fsync_or_throw(parent.get(), change.key);
    if (!change.temp_name) remove_empty_directories(change.table->dir.get(), key_components(change.key));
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

// ---------------------------------------------------------------------------
// Temporaries of dead writers.

namespace {

constexpr std::size_t kOriginDigits = 16;

// A small file of the kernel's (/proc), whole; none when it cannot be read.
// ESRCH in `error` when the process it describes exited meanwhile.
std::optional<std::string> read_proc_file(const std::string& path, int& error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 8192) {
            error = EFBIG;
            return std::nullopt;
        }
    }
}

// State letter and start time of a process from its /proc/<pid>/stat: the
// fields after the command name, which is in parentheses and may itself
// contain blanks and parentheses, so the last ')' ends it.
struct ProcessStat {
    char state = '?';
    std::uint64_t start = 0;
};

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string> fields = split_on(text.substr(close + 1), ' ');
    // fields[0] is field 3 of the file (the state), so field 22 (the start
    // time) is fields[19].
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    const std::optional<std::uint64_t> start = parse_decimal(fields[19]);
    if (!start) return std::nullopt;
    return ProcessStat{fields[0][0], *start};
}

enum class Presence : std::uint8_t { kGone, kRunning, kUnknown };

// Whether the process `pid` that started at `start` still runs. A zombie has
// exited: it writes nothing any more.
Presence presence_of(std::int64_t pid, std::uint64_t start) {
    int error = 0;
    const std::optional<std::string> text = read_proc_file("/proc/" + std::to_string(pid) + "/stat", error);
    if (!text) return error == ENOENT || error == ESRCH ? Presence::kGone : Presence::kUnknown;
    const std::optional<ProcessStat> stat = parse_process_stat(*text);
    if (!stat) return Presence::kUnknown;
    if (stat->state == 'Z' || stat->state == 'X' || stat->start != start) return Presence::kGone;
    return Presence::kRunning;
}

std::optional<TempOwner> read_this_process() {
    int error = 0;
    const std::optional<std::string> boot = read_proc_file("/proc/sys/kernel/random/boot_id", error);
    char ns[128];
    const ssize_t ns_length = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
    const std::optional<std::string> self = read_proc_file("/proc/self/stat", error);
    if (!boot || boot->empty() || ns_length <= 0 || static_cast<std::size_t>(ns_length) >= sizeof ns || !self)
        return std::nullopt;
    const std::optional<ProcessStat> stat = parse_process_stat(*self);
    if (!stat) return std::nullopt;
    // FNV-1a over the boot id and the namespace's name: the same digest for
    // every process of one boot and pid namespace.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : *boot + std::string(ns, static_cast<std::size_t>(ns_length))) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char origin[kOriginDigits + 1];
    std::snprintf(origin, sizeof origin, "%016llx", static_cast<unsigned long long>(hash));
    return TempOwner{origin, static_cast<std::int64_t>(::getpid()), stat->start};
}

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<TempOwner> this_process_as_owner() {
    // Read once per process; a forked child reads its own.
    static std::optional<TempOwner> owner;
    static pid_t read_for = 0;
    if (read_for != ::getpid()) {
        owner = read_this_process();
        read_for = ::getpid();
    }
    return owner;
}

std::string temp_name_of(const TempOwner& owner, std::uint64_t serial) {
    return std::string(kTempPrefix) + owner.origin + "-" + std::to_string(owner.pid) + "-" +
           std::to_string(owner.start) + "-" + std::to_string(serial);
}

std::optional<TempOwner> temp_owner_of(std::string_view name) {
    if (name.substr(0, kTempPrefix.size()) != kTempPrefix) return std::nullopt;
    const std::vector<std::string> fields = split_on(name.substr(kTempPrefix.size()), '-', /*keep_empty=*/true);
    if (fields.size() != 4 || fields[0].size() != kOriginDigits || !is_lower_hex(fields[0])) return std::nullopt;
    const std::optional<std::uint64_t> pid = parse_decimal(fields[1]);
    const std::optional<std::uint64_t> start = parse_decimal(fields[2]);
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX) || !start || !parse_decimal(fields[3]))
        return std::nullopt;
    return TempOwner{fields[0], static_cast<std::int64_t>(*pid), *start};
}

std::size_t remove_stale_temporaries(int dir, int root) {
    const std::optional<TempOwner> self = this_process_as_owner();
    if (!self) return 0;
    // A descriptor of its own, so that the listing's position is not shared.
    const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return 0;
    DIR* listing = ::fdopendir(list_fd);
    if (listing == nullptr) {
        ::close(list_fd);
        return 0;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
    // Collected first: removing entries while listing may skip others.
    std::vector<std::string> stale;
    while (const dirent* ent = ::readdir(listing)) {
        check_interrupts();
        const std::string_view name(ent->d_name);
        if (name.substr(0, kTempPrefix.size()) != kTempPrefix) continue;
        const std::optional<TempOwner> owner = temp_owner_of(name);
        if (!owner || owner->origin != self->origin) continue;
        if (presence_of(owner->pid, owner->start) == Presence::kGone) stale.emplace_back(name);
    }
    if (stale.empty()) return 0;
    // The intents are read after the writers were found gone: a writer
    // records its intent before it commits, and so before it can die with a
    // committed change still to make; such a change's temporary stays.
    const std::optional<std::vector<std::string>> recorded = temporaries_in_intents(root);
    if (!recorded) return 0;
    // Only files of this user: the processes of other users may be hidden
    // from this one (/proc mounted with hidepid) and so look gone.
    const uid_t user = ::geteuid();
    std::size_t removed = 0;
    for (const std::string& name : stale) {
        if (std::find(recorded->begin(), recorded->end(), name) != recorded->end()) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != user)
            continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace ostrel::fs
