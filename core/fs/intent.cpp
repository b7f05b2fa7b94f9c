// Intents: writing, applying, discarding and resolving the durable records of
// transactions' object changes.
#include "core/fs/intent.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/confine.hpp"
#include "core/fs/internal.hpp"
#include "core/objects/codec.hpp"
#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::fs {

using namespace detail;

namespace {

constexpr std::string_view kMagic = "ostrel-intent-1\n";
constexpr std::string_view kWorkingPrefix = "working-";
constexpr std::uint8_t kWrite = 1;
constexpr std::uint8_t kRemove = 2;

using objects::put;
using objects::put_text;
using objects::take;
using objects::take_text;

std::string intent_failure_text(const std::string& what, int error) {
    return "could not " + what + " the record of a transaction's object changes: " + std::strerror(error);
}

[[noreturn]] void intent_failure(const std::string& what, int error) {
    throw FsError(error == ENOENT ? state::kUndefinedFile : state::kIoError, intent_failure_text(what, error));
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            intent_failure("write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string& intent_directory_path() {
    static std::string path;
    return path;
}

// The directory of records of `kind` ("" for the filesystem's intents,
// another backend's name for a sibling directory); with `create`, made when
// missing with its parent (each parent fsynced, so that the directory
// outlives a crash). An invalid Fd when it does not exist (or none is set)
// and `create` is off.
Fd open_record_directory(std::string_view kind, bool create) {
    std::string path = intent_directory_path();
    if (!path.empty() && !kind.empty()) path.append("-").append(kind);
    if (path.empty()) {
        if (!create) return Fd();
        throw FsError(state::kIoError, "no directory is set for the records of transactions' object changes");
    }
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid()) return dir;
    if (errno != ENOENT) intent_failure("open the directory of", errno);
    if (!create) return Fd();
    // Made one level at a time below the first that exists.
    std::vector<std::string> missing;
    std::string existing = path;
    for (;;) {
        const std::size_t slash = existing.rfind('/');
        if (slash == std::string::npos || slash == 0) intent_failure("create the directory of", ENOENT);
        missing.push_back(existing.substr(slash + 1));
        existing.resize(slash);
        Fd parent(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) {
            if (errno == ENOENT) continue;
            intent_failure("open the parent of the directory of", errno);
        }
        for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
            if (::mkdirat(parent.get(), name->c_str(), 0700) != 0 && errno != EEXIST)
                intent_failure("create the directory of", errno);
            if (::fsync(parent.get()) != 0) intent_failure("fsync the parent of the directory of", errno);
            Fd next(open_directory_at(parent.get(), name->c_str()));
            if (!next.valid()) intent_failure("open the directory of", errno);
            parent = std::move(next);
        }
        return parent;
    }
}

Fd open_intent_directory(bool create) { return open_record_directory("", create); }

// The roots an apply or discard needs, each opened once.
class RootCache {
public:
    explicit RootCache(const RootOpener& open) : open_(open) {}
    int get(const std::string& root) {
        auto found = roots_.find(root);
        if (found == roots_.end()) found = roots_.emplace(root, open_(root)).first;
        return found->second.get();
    }

private:
    const RootOpener& open_;
    std::map<std::string, Fd> roots_;
};

std::string read_whole(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            intent_failure("read", errno);
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// The names in `dir`, sorted, read through `dir` itself: the caller's own
// descriptor, opened for this listing.
std::vector<std::string> list_names(int dir) {
    DirectoryReader reader(dir);
    std::vector<std::string> names;
    while (const struct dirent64* entry = reader.next()) names.emplace_back(entry->d_name);
    if (errno != 0) intent_failure("list the directory of", errno);
    std::sort(names.begin(), names.end());
    return names;
}

// Directories changed by an apply, fsynced once each: a few are kept open
// (a change to the directory of the last few changes needs no new open),
// and one let go is fsynced then. A directory let go and changed again is
// fsynced again, which is only slower.
class DirectoryCache {
public:
    explicit DirectoryCache(RootCache& roots) : roots_(roots) {}
    DirectoryCache(const DirectoryCache&) = delete;
    DirectoryCache& operator=(const DirectoryCache&) = delete;
    ~DirectoryCache() {
        for (Entry& entry : entries_) ::fsync(entry.dir.get());  // only after a failure: sync() did the rest
    }

    // The key's directory beneath the table's; an invalid Fd when missing.
    int parent_of(const std::string& root, const std::vector<std::string>& table, const std::vector<std::string>& key,
                  const std::string& shown) {
        std::string path = root + '\0';
        for (const std::string& part : table) path += part + '/';
        path += '\0';
        for (std::size_t i = 0; i + 1 < key.size(); ++i) path += key[i] + '/';
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->path == path) {
                entries_.splice(entries_.begin(), entries_, it);
                return entries_.front().dir.get();
            }
        Fd table_dir = open_beneath(roots_.get(root), table, table.size(), false, "");
        if (!table_dir.valid()) return -1;
        Fd dir = open_beneath(table_dir.get(), key, key.size() - 1, false, shown);
        if (!dir.valid()) return -1;
        if (entries_.size() == kOpen) {
            fsync_or_throw(entries_.back().dir.get(), shown);
            entries_.pop_back();
        }
        entries_.push_front(Entry{std::move(path), std::move(dir)});
        return entries_.front().dir.get();
    }

    // Fsyncs and closes every directory still open.
    void sync(const std::string& shown) {
        while (!entries_.empty()) {
            fsync_or_throw(entries_.front().dir.get(), shown);
            entries_.pop_front();
        }
    }

private:
    static constexpr std::size_t kOpen = 8;
    struct Entry {
        std::string path;
        Fd dir;
    };
    RootCache& roots_;
    std::list<Entry> entries_;
};

}  // namespace

std::string encode_intent(const Intent& intent) {
    std::string out = objects::record_with_head(
        kMagic, {intent.system_id, intent.transaction, intent.database, intent.changes.size()});
    for (const IntentChange& change : intent.changes) {
        put(out, change.temp_name ? kWrite : kRemove);
        put_text(out, change.root);
        put_text(out, change.table);
        put_text(out, change.key);
        if (change.temp_name) put_text(out, *change.temp_name);
    }
    return objects::sealed(std::move(out));
}

std::optional<Intent> decode_intent(std::string_view bytes) {
    std::string_view in = bytes;
    objects::RecordHead head;
    if (!objects::unseal(in) || !objects::take_head(in, kMagic, head)) return std::nullopt;
    Intent intent;
    intent.system_id = head.system_id;
    intent.transaction = head.transaction;
    intent.database = head.database;
    for (std::uint64_t i = 0; i < head.count; ++i) {
        std::uint8_t kind = 0;
        IntentChange change;
        if (!take(in, kind) || (kind != kWrite && kind != kRemove) || !take_text(in, change.root) ||
            !take_text(in, change.table) || !take_text(in, change.key))
            return std::nullopt;
        if (kind == kWrite) {
            std::string temp;
            if (!take_text(in, temp)) return std::nullopt;
            change.temp_name = std::move(temp);
        }
        // What a resolver acts on must be a key and a temporary's name, even
        // in a file that someone else placed here.
        if (check_key(change.key) != KeyProblem::kNone ||
            (change.temp_name && (change.temp_name->find('/') != std::string::npos ||
                                  change.temp_name->substr(0, kTempPrefix.size()) != kTempPrefix)))
            return std::nullopt;
        if (change.root.empty() || change.root[0] != '/') return std::nullopt;
        for (const std::string& part : split_path(change.table))
            if (part == "." || part == "..") return std::nullopt;
        intent.changes.push_back(std::move(change));
    }
    if (!in.empty()) return std::nullopt;
    return intent;
}

std::string intent_file_name(std::uint64_t system_id, std::uint64_t transaction) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%016" PRIx64 "-%" PRIu64, system_id, transaction);
    return buffer;
}

std::optional<IntentName> parse_intent_file_name(std::string_view name) {
    if (name.size() < 18 || name[16] != '-') return std::nullopt;
    IntentName parsed;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = name[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        parsed.system_id = parsed.system_id << 4 | static_cast<std::uint64_t>(digit);
    }
    const std::string_view digits = name.substr(17);
    if (digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t next = parsed.transaction * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != parsed.transaction) return std::nullopt;
        parsed.transaction = next;
    }
    return parsed;
}

namespace {

// The intent directory as the last resolve_intents found it empty: its
// identity and times. Every entry made, renamed or removed in it changes
// its modification time, so a later stat of its path that reads the same
// identity and times shows it still empty: one system call instead of the
// open, two reads of the listing and the close. Kept only when its
// modification time was settled (time_settled) at that listing.
struct EmptyIntents {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    struct timespec changed {};
};
EmptyIntents& empty_intents() {
    static EmptyIntents state;
    return state;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the intent directory is known to be empty still (or gone).
bool intents_known_empty() {
    EmptyIntents& empty = empty_intents();
    if (!empty.known) return false;
    struct stat st {};
    if (::fstatat(AT_FDCWD, intent_directory_path().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;  // gone: nothing to resolve; the next one is listed
        empty.known = false;
        return false;
    }
    if (st.st_dev == empty.device && st.st_ino == empty.inode && same_time(st.st_mtim, empty.modified) &&
        same_time(st.st_ctim, empty.changed))
        return true;
    empty.known = false;
    return false;
}

// Notes what fstat read of the intent directory (at `now`, read before it)
// when its listing then found it empty.
void note_intents_empty(const struct stat& st, const struct timespec& now) {
    if (!S_ISDIR(st.st_mode) || !time_settled(st.st_mtim, now)) return;
    empty_intents() = EmptyIntents{true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

}  // namespace

bool time_settled(const struct timespec& modified, const struct timespec& now) {
    return modified.tv_sec < now.tv_sec - 1 || (modified.tv_sec == now.tv_sec - 1 && modified.tv_nsec < now.tv_nsec);
}

void set_intent_directory(std::string path) {
    intent_directory_path() = std::move(path);
    empty_intents().known = false;
}

HeldIntent prepare_intent(const Intent& intent, const RootOpener& open_root_named) {
    RootCache roots(open_root_named);
    // The temporaries' directory entries must outlive a crash once the
    // transaction commits: each directory fsynced once.
    {
        DirectoryCache directories(roots);
        for (const IntentChange& change : intent.changes) {
            if (!change.temp_name) continue;
            check_interrupts();
            const std::vector<std::string> key = key_components(change.key);
            if (directories.parent_of(change.root, split_path(change.table), key, change.key) < 0)
                throw FsError(state::kUndefinedFile,
                              "the directory of \"" + change.key + "\" disappeared before commit");
        }
        directories.sync("");
    }
    return write_record(/*kind=*/"", intent_file_name(intent.system_id, intent.transaction), encode_intent(intent));
}

HeldIntent write_record(std::string_view kind, std::string name, std::string_view bytes) {
    Fd dir = open_record_directory(kind, /*create=*/true);
    HeldIntent held{Fd(), std::move(name)};
    const std::string working = std::string(kWorkingPrefix) + held.name;
    held.file = Fd(::openat(dir.get(), working.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!held.file.valid()) intent_failure("create", errno);
    try {
        // Held until the intent is finished or discarded: a resolver leaves
        // alone an intent whose writer holds it.
        if (::flock(held.file.get(), LOCK_EX) != 0) intent_failure("lock", errno);
        write_all(held.file.get(), bytes);
        if (::fsync(held.file.get()) != 0) intent_failure("fsync", errno);
        if (::renameat(dir.get(), working.c_str(), dir.get(), held.name.c_str()) != 0) intent_failure("name", errno);
    } catch (...) {
        ::unlinkat(dir.get(), working.c_str(), 0);
        throw;
    }
    // Once this returns the transaction may commit: the name must be durable.
    if (::fsync(dir.get()) != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), held.name.c_str(), 0);
        intent_failure("fsync the directory of", error);
    }
    return held;
}

void apply_intent(const Intent& intent, const RootOpener& open_root_named, bool replay) {
    std::optional<FsError> first;
    std::vector<const IntentChange*> removals;
    RootCache roots(open_root_named);
    DirectoryCache directories(roots);
    for (const IntentChange& change : intent.changes) {
        try {
            const std::vector<std::string> key = key_components(change.key);
            const int parent = directories.parent_of(change.root, split_path(change.table), key, change.key);
            const std::string& leaf = key.back();
            if (change.temp_name) {
                if (parent < 0) {
                    if (replay) continue;  // made and its directory removed since
                    throw FsError(state::kUndefinedFile, "the directory of \"" + change.key + "\" disappeared");
                }
                if (::renameat(parent, change.temp_name->c_str(), parent, leaf.c_str()) != 0 &&
                    !(errno == ENOENT && replay))
                    io_failure("rename a temporary file onto", change.key, errno);
            } else if (parent >= 0) {
                // A directory under the key is no object: nothing to remove.
                if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR)
                    io_failure("remove", change.key, errno);
                removals.push_back(&change);
            }
        } catch (const FsError& error) {
            if (!first) first = error;
        }
    }
    try {
        directories.sync("");
    } catch (const FsError& error) {
        if (!first) first = error;
    }
    if (first) throw FsError(first->sqlstate(), first->message(), first->detail());
    for (const IntentChange* change : removals) {
        const std::vector<std::string> table = split_path(change->table);
        const Fd table_dir = open_beneath(roots.get(change->root), table, table.size(), false, "");
        if (table_dir.valid()) remove_empty_directories(table_dir.get(), key_components(change->key));
    }
}

void finish_intent(HeldIntent held) noexcept { remove_record("", std::move(held)); }

HeldIntent open_record_log(std::string_view kind, std::string name) {
    const Fd dir = open_record_directory(kind, /*create=*/true);
    HeldIntent held{Fd(), std::move(name)};
    held.file =
        Fd(::openat(dir.get(), held.name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!held.file.valid()) intent_failure("create", errno);
    if (::flock(held.file.get(), LOCK_EX | LOCK_NB) != 0) intent_failure("lock", errno);
    return held;
}

void append_to_log(const HeldIntent& log, std::string_view bytes) { write_all(log.file.get(), bytes); }

void remove_record(std::string_view kind, HeldIntent held) noexcept {
    try {
        const Fd dir = open_record_directory(kind, /*create=*/false);
        // Not fsynced: should the removal be lost in a crash, the intent is
        // applied once more, which changes nothing, before any later intent
        // (whose fsync of this directory makes the removal durable) can be
        // written.
        if (dir.valid()) ::unlinkat(dir.get(), held.name.c_str(), 0);
    } catch (...) {
        // Left for a resolver, which finds it made already.
    }
}

void discard_intent(const Intent& intent, const RootOpener& open_root_named, std::optional<HeldIntent> held) noexcept {
    std::map<std::string, Fd> roots;
    for (const IntentChange& change : intent.changes) {
        if (!change.temp_name) continue;
        try {
            auto root = roots.find(change.root);
            if (root == roots.end()) root = roots.emplace(change.root, open_root_named(change.root)).first;
            const std::vector<std::string> table = split_path(change.table);
            const Fd table_dir = open_beneath(root->second.get(), table, table.size(), false, "");
            if (!table_dir.valid()) continue;
            const std::vector<std::string> key = key_components(change.key);
            const Fd parent = open_beneath(table_dir.get(), key, key.size() - 1, false, change.key);
            if (parent.valid()) ::unlinkat(parent.get(), change.temp_name->c_str(), 0);
        } catch (...) {
            // Best effort: a temporary left behind is swept once its writer is gone.
        }
    }
    if (held) finish_intent(std::move(*held));
}

std::vector<FoundRecord> list_records(std::string_view kind) {
    const Fd dir = open_record_directory(kind, /*create=*/false);
    std::vector<FoundRecord> found;
    if (!dir.valid()) return found;
    for (std::string& name : list_names(dir.get())) {
        FoundRecord entry;
        entry.parsed = parse_intent_file_name(name);
        const Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.valid()) {
            struct stat st {};
            if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0)
                    entry.busy = true;
                else
                    entry.bytes = read_whole(file.get());
            }
        }
        entry.name = std::move(name);
        found.push_back(std::move(entry));
    }
    return found;
}

std::vector<FoundIntent> list_intents() {
    std::vector<FoundIntent> found;
    for (FoundRecord& record : list_records("")) {
        FoundIntent entry;
        entry.name = std::move(record.name);
        entry.parsed = record.parsed;
        entry.busy = record.busy;
        if (record.bytes) entry.intent = decode_intent(*record.bytes);
        found.push_back(std::move(entry));
    }
    return found;
}

std::optional<std::vector<std::string>> temporaries_in_intents() {
    const Fd dir = open_intent_directory(/*create=*/false);
    std::vector<std::string> names;
    if (!dir.valid()) return names;
    for (const std::string& name : list_names(dir.get())) {
        if (name.substr(0, kWorkingPrefix.size()) == kWorkingPrefix) continue;  // never committed
        const Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) {
            if (errno == ENOENT) continue;  // resolved meanwhile
            return std::nullopt;
        }
        const std::optional<Intent> intent = decode_intent(read_whole(file.get()));
        if (!intent) return std::nullopt;
        for (const IntentChange& change : intent->changes)
            if (change.temp_name) names.push_back(*change.temp_name);
    }
    return names;
}

std::vector<Leftover> resolve_intents(std::uint64_t system_id, const std::function<Outcome(std::uint64_t)>& outcome,
                                      const RootOpener& open_root_named) {
    std::vector<Leftover> left;
    if (intents_known_empty()) return left;
    const Fd dir = open_intent_directory(/*create=*/false);
    if (!dir.valid()) return left;
    struct timespec now {};
    struct stat st {};
    const bool may_note = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && ::fstat(dir.get(), &st) == 0;
    const std::vector<std::string> names = list_names(dir.get());
    if (names.empty() && may_note) note_intents_empty(st, now);
    for (const std::string& name : names) {
        check_interrupts();
        const bool working = name.substr(0, kWorkingPrefix.size()) == kWorkingPrefix;
        const std::optional<IntentName> parsed =
            parse_intent_file_name(working ? std::string_view(name).substr(kWorkingPrefix.size()) : name);
        if (!parsed || parsed->system_id != system_id) continue;  // another cluster's, or no intent
        Fd file(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) continue;                                // resolved meanwhile
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is at work
        // Resolved and removed by another process between open and lock?
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) continue;
        if (working) {
            // Its writer died before the intent was in place, and so before
            // its transaction could commit.
            ::unlinkat(dir.get(), name.c_str(), 0);
            continue;
        }
        const std::optional<Intent> intent = decode_intent(read_whole(file.get()));
        const Outcome result = outcome(parsed->transaction);
        if (!intent || intent->system_id != system_id || intent->transaction != parsed->transaction) {
            if (result == Outcome::kAborted)
                ::unlinkat(dir.get(), name.c_str(), 0);
            else
                left.push_back({parsed->transaction, result, "its record cannot be read", {}});
            continue;
        }
        std::vector<std::string> roots;
        for (const IntentChange& change : intent->changes)
            if (std::find(roots.begin(), roots.end(), change.root) == roots.end()) roots.push_back(change.root);
        switch (result) {
            case Outcome::kCommitted:
                try {
                    apply_intent(*intent, open_root_named, /*replay=*/true);
                    finish_intent(HeldIntent{std::move(file), name});
                } catch (const FsError& error) {
                    left.push_back({parsed->transaction, result, error.what(), roots});
                }
                break;
            case Outcome::kAborted: discard_intent(*intent, open_root_named, HeldIntent{std::move(file), name}); break;
            case Outcome::kInProgress:
                left.push_back({parsed->transaction, result, "its transaction is still in progress", roots});
                break;
            case Outcome::kUnknown:
                left.push_back(
                    {parsed->transaction, result, "the outcome of its transaction can no longer be told", roots});
                break;
        }
    }
    return left;
}

}  // namespace ostrel::fs
