// Listing a filesystem table: its regular files in key byte order, skipping
// what the scan's key range rules out, with bounded descriptors however deep
// the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/base.hpp"

namespace ostrel::fs {

// What a scan did, for EXPLAIN ANALYZE.
struct VisitStats {
    std::uint64_t files = 0;        // files examined (stat) as candidates
    std::uint64_t directories = 0;  // directories opened and listed or traversed
};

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
    std::optional<std::string> read_body(FileEntry& entry, std::uint64_t max_size);
    // The same, read into the caller's memory: room(n) gives n writable
    // bytes that keep what the previous room of this read held (a file
    // that grew while it was read asks again). Returns the number of bytes
    // read into the last room, or none as read_body.
    using BodyRoom = std::function<char*(std::size_t)>;
    virtual std::optional<std::size_t> read_body_into(FileEntry& entry, std::uint64_t max_size,
                                                      const BodyRoom& room) = 0;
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
//
// With `open_at_visit` (for a scan that reads every body), each file the
// listing shows as a regular file is opened when it is visited and its size
// and time are read from what was opened, which saves a stat per file; the
// read then uses that descriptor.
std::unique_ptr<FileSource> walk_tree(int table_dir, KeyBounds bounds, bool open_at_visit = false);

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

}  // namespace ostrel::fs
