// Helpers shared by the files of the filesystem layer; not for its users.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fs::detail {

// Throws the FsError for a failed system call on `shown` (a key, or empty
// for the table's directory): 58P01 for ENOENT, 58030 otherwise.
[[noreturn]] void io_failure(const std::string& what, std::string_view shown, int error);

// Splits at '/', dropping empty pieces.
std::vector<std::string> split_path(std::string_view path);

// Opens `name` in `dir` as a directory without following a link. -1 with errno.
int open_directory_at(int dir, const char* name);

void fsync_or_throw(int fd, std::string_view shown);

// Calls the check installed by set_interrupt_check, if any.
void check_interrupts();

// Removes the directories of the key `parts` that are empty, deepest first,
// stopping at the first that is not (or cannot be removed) and never
// removing the table's directory.
void remove_empty_directories(int table_dir, const std::vector<std::string>& parts) noexcept;

// The last component of a key.
std::string leaf_of(const std::string& key);

}  // namespace ostrel::fs::detail
