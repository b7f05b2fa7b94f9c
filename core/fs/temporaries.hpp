// Temporaries of processes that died before their commit, and the sweep
// that removes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/base.hpp"

namespace ostrel::fs {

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
// opened beneath its root) every regular file of this process's user whose
// name is a temporary of a writer of this origin that no longer exists (no process with its pid, a
// process with its pid but another start time, or one that has exited).
// Nothing else is touched: not links, not directories, not a temporary whose
// writer runs or cannot be told, not a name of any other form. Best effort:
// a failure leaves the file, and so does a temporary that an intent
// (core/fs/intent.hpp) names (a committed change not applied yet); while an intent cannot
// be read, nothing is removed. Returns how many were removed.
std::size_t remove_stale_temporaries(int dir);

}  // namespace ostrel::fs
