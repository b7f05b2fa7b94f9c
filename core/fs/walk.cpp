// The ordered, pruned walk of a table's files and the look-up by keys.
#include "core/fs/walk.hpp"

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

// `name` in `dir` opened for reading without following a link (nor waiting
// on a pipe); invalid with errno set when it cannot be.
Fd open_file_at(int dir, const char* name) {
    return Fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// An opened file with what fstat read of it.
struct OpenedFile {
    Fd fd;
    struct stat st {};
};

// The opened `fd` when it is a regular file, none otherwise.
std::optional<OpenedFile> regular_file(Fd fd, std::string_view key) {
    OpenedFile file{std::move(fd), {}};
    if (::fstat(file.fd.get(), &file.st) != 0) io_failure("stat file", key, errno);
    if (!S_ISREG(file.st.st_mode)) return std::nullopt;
    return file;
}

// `name` in `dir` opened as a regular file; none when it is missing, a link
// or not a regular file. Another failure to open it is an FsError naming
// `key`.
std::optional<OpenedFile> open_regular_at(int dir, const char* name, std::string_view key) {
    Fd fd = open_file_at(dir, name);
    if (!fd.valid()) {
        // Removed, or replaced by a link, since it was listed.
        if (errno == ENOENT || errno == ELOOP) return std::nullopt;
        io_failure("open file", key, errno);
    }
    return regular_file(std::move(fd), key);
}

// The contents of an opened regular file, read into the caller's room (see
// FileSource::read_body_into); the entry takes the size read and the time.
std::size_t read_opened(const OpenedFile& file, FileEntry& entry, std::uint64_t max_size,
                        const FileSource::BodyRoom& room) {
    const struct stat& st = file.st;
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        throw FsError(state::kProgramLimitExceeded, "file \"" + entry.key + "\" is too large to be read as a value",
                      "It has " + std::to_string(st.st_size) + " bytes; at most " + std::to_string(max_size) + " fit.");
    std::size_t capacity = static_cast<std::size_t>(st.st_size);
    char* body = room(capacity);
    std::size_t have = 0;
    for (;;) {
        check_interrupts();
        if (have == capacity) {
            // The file may have grown since fstat: read on, within the bound.
            char probe;
            const ssize_t n = ::read(file.fd.get(), &probe, 1);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                io_failure("read file", entry.key, errno);
            }
            if (capacity >= max_size)
                throw FsError(state::kProgramLimitExceeded,
                              "file \"" + entry.key + "\" is too large to be read as a value");
            capacity = static_cast<std::size_t>(std::min<std::uint64_t>(max_size, capacity + 65536));
            body = room(capacity);
            body[have++] = probe;
            continue;
        }
        const ssize_t n = ::read(file.fd.get(), body + have, capacity - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_failure("read file", entry.key, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    entry.size = have;
    entry.mtime_sec = st.st_mtim.tv_sec;
    entry.mtime_nsec = st.st_mtim.tv_nsec;
    return have;
}

std::optional<std::size_t> read_regular_at(int dir, const std::string& name, FileEntry& entry, std::uint64_t max_size,
                                           const FileSource::BodyRoom& room) {
    const std::optional<OpenedFile> file = open_regular_at(dir, name.c_str(), entry.key);
    if (!file) return std::nullopt;
    return read_opened(*file, entry, max_size, room);
}

// The file a walk or look-up returned last. When every body is read and the
// file was listed as a regular file, it is opened as it is visited and its
// size and time are read from what was opened: one open and one fstat per
// file, instead of a stat at the visit and an open and a stat at the read.
class CurrentFile {
public:
    explicit CurrentFile(bool open_at_visit) : open_at_visit_(open_at_visit) {}

    // Visits `name` in `dir`: false when it is missing, a link or not a
    // regular file; otherwise `entry` has its size and time. A file that
    // may not be opened is only examined, so that its read fails as any
    // other read would, and only if the file is read.
    bool visit(int dir, const std::string& name, FileEntry& entry, std::string_view key) {
        // No file is current until one is found: its directory may be
        // closed once the visit fails.
        opened_.reset();
        dir_ = -1;
        if (open_at_visit_) {
            Fd fd = open_file_at(dir, name.c_str());
            if (fd.valid()) {
                opened_ = regular_file(std::move(fd), key);
                if (!opened_) return false;
                entry.size = static_cast<std::uint64_t>(opened_->st.st_size);
                entry.mtime_sec = opened_->st.st_mtim.tv_sec;
                entry.mtime_nsec = opened_->st.st_mtim.tv_nsec;
                return found(dir, name);
            }
            if (errno == ENOENT || errno == ELOOP) return false;
        }
        return stat_regular(dir, name.c_str(), entry, key) && found(dir, name);
    }

    std::optional<std::size_t> read(FileEntry& entry, std::uint64_t max_size, const FileSource::BodyRoom& room) {
        if (dir_ < 0) throw FsError(state::kIoError, "no current file to read");
        if (!opened_) return read_regular_at(dir_, name_, entry, max_size, room);
        const std::optional<OpenedFile> file = std::move(opened_);
        opened_.reset();
        return read_opened(*file, entry, max_size, room);
    }

private:
    bool found(int dir, const std::string& name) {
        dir_ = dir;
        name_ = name;
        return true;
    }

    bool open_at_visit_;
    int dir_ = -1;  // the current file's directory; -1: no current file
    std::string name_;
    std::optional<OpenedFile> opened_;
};

}  // namespace

std::optional<std::string> FileSource::read_body(FileEntry& entry, std::uint64_t max_size) {
    std::string body;
    const std::optional<std::size_t> size = read_body_into(entry, max_size, [&body](std::size_t n) {
        body.resize(n);
        return body.data();
    });
    if (!size) return std::nullopt;
    body.resize(*size);
    return body;
}

namespace {

class TreeWalker final : public FileSource {
public:
    TreeWalker(int table_dir, KeyBounds bounds, bool open_at_visit)
        : bounds_(std::move(bounds)), current_(open_at_visit) {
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
            if (!current_.visit(frame.dir.get(), name.text, entry, key)) continue;
            entry.key = std::move(key);
            return true;
        }
        return false;
    }

    std::optional<std::size_t> read_body_into(FileEntry& entry, std::uint64_t max_size, const BodyRoom& room) override {
        return current_.read(entry, max_size, room);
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
        const Fd listing(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listing.valid()) io_failure("open directory", shown, errno);
        DirectoryReader reader(listing.get());
        for (;;) {
            check_interrupts();
            const struct dirent64* ent = reader.next();
            if (ent == nullptr) {
                if (errno != 0) io_failure("list directory", shown, errno);
                break;
            }
            const std::string_view text(ent->d_name);
            if (text.substr(0, kTempPrefix.size()) == kTempPrefix) continue;
            bool is_dir = false;
            if (ent->d_type == DT_DIR) {
                is_dir = true;
            } else if (ent->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir.get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    io_failure("stat file", frame.prefix + std::string(text), errno);
                }
                if (S_ISDIR(st.st_mode))
                    is_dir = true;
                else if (!S_ISREG(st.st_mode))
                    continue;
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
    CurrentFile current_;
};

class KeyLookup final : public FileSource {
public:
    // A key's file is examined before it is opened (never opened at its
    // visit): a key may name anything, a device or a pipe too, and only a
    // regular file is opened.
    KeyLookup(int table_dir, std::vector<std::string> keys, const KeyBounds& bounds)
        : table_dir_(table_dir), current_(/*open_at_visit=*/false) {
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
            stats_.directories += parts.size() - 1;
            Fd parent;
            if (parts.size() > 1) {
                parent = open_for_search(parts);
                if (!parent.valid()) continue;
            }
            const int parent_fd = parent.valid() ? parent.get() : table_dir_;
            ++stats_.files;
            if (!current_.visit(parent_fd, parts.back(), entry, key)) continue;
            entry.key = key;
            parent_ = std::move(parent);
            return true;
        }
        return false;
    }

    std::optional<std::size_t> read_body_into(FileEntry& entry, std::uint64_t max_size, const BodyRoom& room) override {
        return current_.read(entry, max_size, room);
    }

private:
    // The directory of a key below the table's directory (one component
    // at least), each component opened relative to the one above with
    // O_PATH (so that a directory needs only be searchable, as for opening
    // the path directly) and without following links: with O_DIRECTORY, a
    // link is refused (ENOTDIR) rather than opened as itself. Invalid when a
    // component is missing, a link or not a directory: the key names no file
    // of the table.
    Fd open_for_search(const std::vector<std::string>& parts) const {
        Fd current;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            Fd next(::openat(current.valid() ? current.get() : table_dir_, parts[i].c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Fd();
                io_failure("open directory", join(parts, i + 1), errno);
            }
            current = std::move(next);
        }
        return current;
    }

    int table_dir_;
    std::vector<std::string> keys_;
    std::size_t next_ = 0;
    Fd parent_;  // the current file's directory, when below the table's
    CurrentFile current_;
};

}  // namespace

std::unique_ptr<FileSource> walk_tree(int table_dir, KeyBounds bounds, bool open_at_visit) {
    return std::make_unique<TreeWalker>(table_dir, std::move(bounds), open_at_visit);
}

std::unique_ptr<FileSource> look_up_keys(int table_dir, std::vector<std::string> keys, const KeyBounds& bounds) {
    return std::make_unique<KeyLookup>(table_dir, std::move(keys), bounds);
}

}  // namespace ostrel::fs
