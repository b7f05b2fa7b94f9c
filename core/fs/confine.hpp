// Where a filesystem table's directory is, and opening it and every path
// below it without leaving the allowed roots.
//
// Confinement does not rest on string checks alone: every name below an
// allowed root is opened relative to its parent's descriptor with
// O_NOFOLLOW, one component at a time, so a symbolic link anywhere below the
// root (planted before or during a scan, or put in place of a directory)
// stops the resolution instead of being followed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/base.hpp"

namespace ostrel::fs {

// The roots of the setting: colon-separated absolute paths. Empty entries are
// skipped; an entry that is not absolute or has a "." or ".." component is
// ignored as a whole. Repeated and trailing slashes are dropped.
std::vector<std::string> parse_allowed_roots(std::string_view setting);

// The absolute directory of a location's url "file://" + absolute path,
// normalised as above; the host "localhost" (in any case) is the empty host,
// so "file://localhost/srv/x" is "/srv/x". Any other url, another host
// included, is an FsError (HV024).
std::string location_directory(std::string_view url);

// The directory `directory` opened beneath the deepest of `roots` that
// contains it (component-wise), whatever the order of `roots`. The root is
// opened with open_root; every component below it without following
// symbolic links, and each directory from the root down to `directory` must
// be owned by root or by this process's user and not be writable by group or
// others (42501 naming the root and that directory). With `create`, missing
// directories below the root are made (mode 0700). Not under any root:
// 42501; missing without `create`: 58P01; a link or non-directory on the
// way: 42501.
Fd open_confined_directory(const std::vector<std::string>& roots, const std::string& directory, bool create);

// A table's directory as open_confined_directory opens it, with the root it
// lies under: writes keep the root for the record of their changes
// (core/fs/intent.hpp), which lives below the root.
struct TableDir {
    std::string root_path;          // the root, as the setting names it
    Fd root;                        // the root directory
    std::uint64_t root_device = 0;  // the root's identity, read once at opening
    std::uint64_t root_inode = 0;
    std::vector<std::string> below;  // the components from the root to the table's directory
    std::string below_path;          // the same joined with '/' ("" for the root itself)
    Fd dir;                          // the table's directory
    // What still_current checks the path against: the directories strictly
    // between the root and the table's directory, and the identity (device,
    // inode) of each directory named by `below`.
    std::vector<Fd> between;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> below_ids;
};
TableDir open_table_directory(const std::vector<std::string>& roots, const std::string& directory, bool create);

// Whether `table` is still what open_table_directory would open: the root's
// path names, without a link, the very directory held open, each component
// below it names (relative to the directory held above it, without a link)
// the very directory held, and each of them still passes the owner and mode
// checks. One stat per level. A root reached through a symbolic link is
// never current: only opening it again follows the link with its checks.
// A held descriptor keeps its directory's inode in use, so equal identities
// mean the same directory, not a new one that took a freed inode number.
bool still_current(const TableDir& table);

// The table directories of recent scans, kept open in this process so that
// the next scan of the same table checks its path (still_current) instead of
// opening every level again. At most `capacity` tables are kept, the least
// recently used dropped first; a table that is no longer current is opened
// again, with every check and error of open_table_directory. Not thread-safe:
// one per backend.
class OpenTables {
public:
    explicit OpenTables(std::size_t capacity) : capacity_(capacity) {}

    // The table directory `directory` beneath `roots`, as
    // open_table_directory opens it (`create` only matters when it is opened
    // again). A scan keeps what it was given however the cache changes.
    std::shared_ptr<const TableDir> open(const std::vector<std::string>& roots, const std::string& directory,
                                         bool create);

    // How many descriptors the kept tables hold.
    std::size_t descriptors() const noexcept;

private:
    struct Entry {
        std::string directory;
        std::shared_ptr<const TableDir> table;
    };
    std::size_t capacity_;
    std::vector<Entry> entries_;  // the most recently used last
};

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
// 58030. With `opened`, what fstat read of the directory is stored there.
Fd open_root(const std::string& root, struct stat* opened = nullptr);

// The directory named by `components` beneath `base` (the components are
// already checked), one component at a time with O_NOFOLLOW. With `create`,
// missing directories are made. Returns an invalid Fd when a component is
// missing and `create` is off; a link is an FsError 42501, a file that is
// not a directory 42809, each naming `shown` (the key, or empty for the
// table's directory).
Fd open_beneath(int base, const std::vector<std::string>& components, std::size_t count, bool create,
                std::string_view shown);

}  // namespace ostrel::fs
