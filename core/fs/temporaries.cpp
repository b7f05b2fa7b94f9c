// Temporaries of dead writers: their names and the sweep.
#include "core/fs/temporaries.hpp"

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
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/fs/intent.hpp"
#include "core/fs/internal.hpp"
#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::fs {

using namespace detail;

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
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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

std::size_t remove_stale_temporaries(int dir) {
    const std::optional<TempOwner> self = this_process_as_owner();
    if (!self) return 0;
    // A descriptor of its own, so that the listing's position is not shared.
    const Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return 0;
    DirectoryReader reader(listing.get());
    // Collected first: removing entries while listing may skip others.
    std::vector<std::string> stale;
    while (const struct dirent64* ent = reader.next()) {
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
    const std::optional<std::vector<std::string>> recorded = temporaries_in_intents();
    if (!recorded) return 0;
    // Only files of this user: the processes of other users may be hidden
    // from this one (/proc mounted with hidepid) and so look gone.
    const uid_t user = ::geteuid();
    std::size_t removed = 0;
    for (const std::string& name : stale) {
        if (std::find(recorded->begin(), recorded->end(), name) != recorded->end()) continue;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user)
            continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace ostrel::fs
