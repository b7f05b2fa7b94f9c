// The filesystem side of local filesystem locations, in plain C++ (no server
// header): where a table's directory is, opening it and every path below it
// without leaving it, walking its files in key order while skipping what the
// query's conditions rule out, and replacing files atomically.
//
// Confinement does not rest on string checks alone: every name below an
// allowed root is opened relative to its parent's descriptor with
// O_NOFOLLOW, one component at a time, so a symbolic link anywhere below the
// root (planted before or during a scan, or put in place of a directory)
// stops the resolution instead of being followed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interface.hpp"

namespace ostrel::fs {

// SQLSTATEs of the filesystem layer's errors.
namespace state {
inline constexpr std::int32_t kInsufficientPrivilege = make_sqlstate("42501");
inline constexpr std::int32_t kInvalidParameterValue = make_sqlstate("22023");
inline constexpr std::int32_t kNotNullViolation = make_sqlstate("23502");
inline constexpr std::int32_t kFeatureNotSupported = make_sqlstate("0A000");
inline constexpr std::int32_t kWrongObjectType = make_sqlstate("42809");
inline constexpr std::int32_t kProgramLimitExceeded = make_sqlstate("54000");
inline constexpr std::int32_t kUndefinedFile = make_sqlstate("58P01");
inline constexpr std::int32_t kIoError = make_sqlstate("58030");
inline constexpr std::int32_t kFdwInvalidOptionValue = make_sqlstate("HV024");
}  // namespace state

// A failure of the filesystem layer: SQLSTATE, message and optional detail.
// Messages name keys (paths relative to the table's directory), never the
// server's absolute paths.
class FsError : public WrapperError {
public:
    FsError(std::int32_t sqlstate, std::string message, std::optional<std::string> detail = std::nullopt,
            SourceLocation location = SourceLocation::current())
        : WrapperError(sqlstate, std::move(message), std::move(detail), location) {}
};

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Paths and keys.

// Names beginning with this prefix are the temporaries of pending writes:
// scans never show them and no key may use it for any of its components.
inline constexpr std::string_view kTempPrefix = ".ostrel-tmp-";

// The roots of the setting: colon-separated absolute paths. Empty entries are
// skipped; an entry that is not absolute or has a "." or ".." component is
// ignored as a whole. Repeated and trailing slashes are dropped.
std::vector<std::string> parse_allowed_roots(std::string_view setting);

// The absolute directory of a location's url "file://" + absolute path,
// normalised as above; the host "localhost" (in any case) is the empty host,
// so "file://localhost/srv/x" is "/srv/x". Any other url, another host
// included, is an FsError (HV024).
std::string location_directory(std::string_view url);

// The components of a relative path within a location or table (the table
// option "path", where "/" or "" is the location itself): leading, trailing
// and repeated slashes dropped. "." or ".." components, NUL bytes or a
// component too long for a file name are an FsError (HV024) naming `what`.
std::vector<std::string> relative_components(std::string_view path, std::string_view what);

// Why a key cannot name an object; kNone for a good key.
enum class KeyProblem : std::uint8_t {
    kNone,
    kEmpty,
    kNulByte,
    kAbsolute,         // begins with '/'
    kEmptyComponent,   // "a//b" or a trailing '/'
    kDotComponent,     // "." or ".."
    kReservedName,     // a component begins with kTempPrefix
    kTooLong,          // a component longer than a file name may be, or the key than a path
};

KeyProblem check_key(std::string_view key) noexcept;
std::string key_problem_text(KeyProblem problem);

// The key's components; an FsError (22023) with the reason for a bad key.
std::vector<std::string> key_components(std::string_view key);

// The directory `directory` opened beneath the deepest of `roots` that
// contains it (component-wise), whatever the order of `roots`. The root is
// opened with open_root; every component below it without following
// symbolic links, and each directory from the root down to `directory` must
// be owned by root or by this process's user and not be writable by group or
// others (42501 naming the root and that directory). With `create`, missing
// directories below the root are made (mode 0700). Not under any root:
// 42501; missing without `create`: 58P01; a link or non-directory on the
// way: 42501.
Fd open_confined_directory(const std::vector<std::string>& roots, const std::string& directory,
                           bool create);

// A table's directory as open_confined_directory opens it, with the root it
// lies under: writes keep the root for the record of their changes
// (fs_intent.hpp), which lives below the root.
struct TableDir {
    std::string root_path;           // the root, as the setting names it
    Fd root;                         // the root directory
    std::vector<std::string> below;  // the components from the root to the table's directory
    Fd dir;                          // the table's directory
};
TableDir open_table_directory(const std::vector<std::string>& roots, const std::string& directory, bool create);

// The root `root` (absolute, normalised) opened as the administrator wrote it:
// the directories leading to it are followed as the system resolves them,
// and so is a symbolic link that is the root itself (or that such a link
// leads to), but only one owned by root or by this process's user. The
// directory reached must be owned by one of those two and be writable by
// neither group nor others; a sticky world-writable directory such as /tmp
// is refused too. Every check is made on what was opened (the link through
// a descriptor of its own, the directory through its descriptor), so a
// swap between check and use changes nothing. Refusals are FsError 42501
// naming the root and the reason; a root that cannot be opened is 58P01 or
// 58030.
Fd open_root(const std::string& root);

// The directory named by `components` beneath `base` (the components are
// already checked), one component at a time with O_NOFOLLOW. With `create`,
// missing directories are made. Returns an invalid Fd when a component is
// missing and `create` is off; a link is an FsError 42501, a file that is
// not a directory 42809, each naming `shown` (the key, or empty for the
// table's directory).
Fd open_beneath(int base, const std::vector<std::string>& components, std::size_t count, bool create,
                std::string_view shown);

// ---------------------------------------------------------------------------
// Listing.

// One regular file below a table's directory.
struct FileEntry {
    std::string key;  // relative path, '/' separated
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// What a scan did, for EXPLAIN ANALYZE.
struct VisitStats {
    std::uint64_t files = 0;        // files examined (stat) as candidates
    std::uint64_t directories = 0;  // directories opened and listed or traversed
};

// Key range of a scan in byte order. Bounds absent are open; `empty` when
// the conditions contradict each other.
struct KeyBounds {
    std::optional<std::string> lower;
    bool lower_inclusive = true;
    std::optional<std::string> upper;
    bool upper_inclusive = true;
    bool empty = false;

    void restrict_lower(std::string value, bool inclusive);
    void restrict_upper(std::string value, bool inclusive);
    // Keys beginning with `prefix` (all of them, not `prefix` itself).
    void restrict_prefix(const std::string& prefix);

    bool admits(std::string_view key) const;
    // No key beginning with `prefix` (a directory's key prefix ending in '/')
    // can be admitted.
    bool excludes_subtree(std::string_view prefix) const;
    // Every key at or after `key` in byte order is beyond the upper bound.
    bool beyond(std::string_view key) const;
};

// The smallest string greater than every string that begins with `prefix`;
// none when there is no such string (the prefix is empty or all 0xFF bytes).
std::optional<std::string> prefix_successor(std::string_view prefix);

// A source of the files a scan returns, in key byte order.
class FileSource {
public:
    virtual ~FileSource() = default;
    // The next file; false at the end.
    virtual bool next(FileEntry& entry) = 0;
    // The contents of the file `next` returned last, read through its
    // directory without following links; `max_size` bounds it (54000).
    // Also updates the entry's size and time to those of the bytes read.
    // None when the file was removed or replaced by a non-file since.
    virtual std::optional<std::string> read_body(FileEntry& entry, std::uint64_t max_size) = 0;
    const VisitStats& stats() const noexcept { return stats_; }

protected:
    VisitStats stats_;
};

// Every regular file below `table_dir` (a descriptor the walker duplicates),
// depth first in key byte order, skipping subtrees outside `bounds` and
// stopping once the walk is beyond them. Symbolic links, devices, sockets,
// pipes and temporaries are skipped; a directory removed or swapped for a
// link or another directory during the walk is skipped too. A directory or
// file that cannot be opened, listed or examined for any other reason (no
// permission) is an FsError (58030) naming it. Memory: one sorted name list
// per level; descriptors: at most kHeldLevels + 3 however deep the tree (a
// level whose descriptor was let go is opened again from the nearest held
// one, a component at a time without following links).
inline constexpr std::size_t kHeldLevels = 16;
std::unique_ptr<FileSource> walk_tree(int table_dir, KeyBounds bounds);

// Exactly the files of `keys` that exist as regular files (sorted, duplicates
// and keys outside `bounds` or with a KeyProblem dropped), each looked up
// through its directories without following links. Directories on the way
// need only be searchable, as for opening the path directly; a file that
// cannot be examined for another reason than its absence is an FsError
// (58030).
std::unique_ptr<FileSource> look_up_keys(int table_dir, std::vector<std::string> keys, const KeyBounds& bounds);

// A check that walks, look-ups, body reads and sweeps call between directory
// entries and between reads, so that a long one can be cancelled; it may
// throw, and what is open is then closed. None by default.
void set_interrupt_check(void (*check)());

// ---------------------------------------------------------------------------
// The scan plan: what the quals allow the walk to skip and which quals the
// scan can decide itself.

// Facts about the quals' comparisons that only the server knows.
struct CompareRules {
    bool deterministic = false;  // '=' on text means equal bytes
    bool byte_order = false;     // '<' on text compares bytes
};

struct ScanPlan {
    KeyBounds bounds;
    std::optional<std::vector<std::string>> keys;  // '=' / IN on key: only these
    // Conditions checked on each file before it becomes a row.
    struct Test {
        enum class Field : std::uint8_t { kKey, kSize, kModified } field;
        std::string op;           // "=", "<>", "<", "<=", ">", ">=", "^@" (starts with)
        std::vector<Cell> values; // one, or the elements of an array
        bool any = true;          // array: ANY (true) or ALL (false)
    };
    std::vector<Test> tests;
    // Every qual became an exact test (so a row the tests accept is a row the
    // server keeps, and a LIMIT can be counted here).
    bool exact = true;
};

ScanPlan plan_file_scan(const std::vector<Qual>& quals, const CompareRules& rules);

// Whether the entry passes every test of the plan.
bool passes(const ScanPlan& plan, const FileEntry& entry);

// The literal prefix of a LIKE pattern (backslash escapes) and whether the
// pattern is exactly that prefix followed by one '%'.
struct LikePrefix {
    std::string prefix;
    bool prefix_only = false;
};
LikePrefix like_prefix(std::string_view pattern);

// Microseconds since 2000-01-01 00:00:00 UTC, as the server's timestamptz.
// A time before the first the server can hold (4714-11-24 BC) is -infinity
// (kMinusInfinityMicros), one at or after its end (294277 AD) infinity
// (kInfinityMicros): never a wrapped value.
inline constexpr std::int64_t kMinusInfinityMicros = INT64_MIN;
inline constexpr std::int64_t kInfinityMicros = INT64_MAX;
std::int64_t to_server_micros(std::int64_t sec, std::int64_t nsec) noexcept;

// ---------------------------------------------------------------------------
// Writing: a new object's contents go to a temporary beside it first; the
// change is made by renaming (or unlinking) at commit.

// One staged change of one object.
struct StagedChange {
    std::shared_ptr<const TableDir> table;  // the table's directory, shared by its changes
    std::string key;
    std::optional<std::string> temp_name;  // in the key's directory; none for a removal
};

// Writes `body` to a new temporary in the key's directory (made with its
// missing parents), fsyncs it and returns the change. Nothing is visible
// under the key yet. What would make the change fail later fails here: a
// directory standing under the key (42809), a file where a directory of
// the key must be (42809), a directory that cannot be written. The
// directory is first swept of the temporaries of dead writers
// (remove_stale_temporaries), at most once a minute per directory in this
// process.
StagedChange stage_write(const std::shared_ptr<const TableDir>& table, const std::string& key, std::string_view body);

// A removal of the key, checked (a directory of the key that cannot be
// written is 42501) and nothing touched yet.
StagedChange stage_remove(const std::shared_ptr<const TableDir>& table, const std::string& key);

// Makes the change at once: renames the temporary over the key (or unlinks
// the key; an already missing key is fine), then fsyncs the directory. A removal then
// removes the key's directories that it left empty, deepest first, up to but
// not including the table's directory (best effort: a directory that is not
// empty or cannot be removed stops it).
void apply_change(const StagedChange& change);

// Removes the change's temporary, if any; never fails (returns false when the
// temporary could not be removed).
bool discard_change(const StagedChange& change) noexcept;

// ---------------------------------------------------------------------------
// Temporaries of processes that died before their commit (a killed backend).
// A temporary's name records its writer: where it ran (a digest of the
// kernel's boot id and the process's pid namespace) and which process it was
// (its pid and the kernel's start time of it, so that a later process with
// the same pid is told apart). A temporary whose writer ran here and no
// longer exists can never be committed and may go.

struct TempOwner {
    std::string origin;  // 16 lowercase hex digits
    std::int64_t pid = 0;
    std::uint64_t start = 0;  // clock ticks since boot, as the kernel reports it
};

// This process as the writer of its temporaries; none when the kernel's
// process information (/proc) cannot be read, and then its temporaries are
// named so that nothing ever removes them.
std::optional<TempOwner> this_process_as_owner();

// The name of a temporary of `owner` with the serial number `serial`:
// kTempPrefix, then origin, pid, start and serial separated by '-'.
std::string temp_name_of(const TempOwner& owner, std::uint64_t serial);

// The writer recorded in a temporary's name; none for any name that is not
// exactly of the form temp_name_of makes.
std::optional<TempOwner> temp_owner_of(std::string_view name);

// Removes from the directory `dir` (a descriptor of a directory already
// opened beneath its root `root`) every regular file of this process's user whose
// name is a temporary of a writer of this origin that no longer exists (no process with its pid, a
// process with its pid but another start time, or one that has exited).
// Nothing else is touched: not links, not directories, not a temporary whose
// writer runs or cannot be told, not a name of any other form. Best effort:
// a failure leaves the file, and so does a temporary that an intent beneath
// `root` names (a committed change not applied yet); while an intent cannot
// be read, nothing is removed. Returns how many were removed.
std::size_t remove_stale_temporaries(int dir, int root);

}  // namespace ostrel::fs
