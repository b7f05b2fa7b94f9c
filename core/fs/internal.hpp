// Helpers shared by the files of the filesystem backend; not for its users.
#pragma once

#include <dirent.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fs::detail {

// The longest file name and path the system takes.
inline constexpr std::size_t kMaxName = NAME_MAX;
inline constexpr std::size_t kMaxPath = PATH_MAX - 1;

std::string errno_text(int error);

// How messages name a path: a key in quotes, or (empty) the table's directory.
std::string described(std::string_view shown);

// The first `count` parts joined with '/'.
std::string join(const std::vector<std::string>& parts, std::size_t count);

bool is_dot(std::string_view name);

// Splits at `separator`; empty pieces are dropped unless `keep_empty`.
std::vector<std::string> split_on(std::string_view text, char separator, bool keep_empty = false);

// A decimal number without sign or leading zeros (but "0"), within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// An absolute path without "." or ".." components, its slashes normalised;
// none for anything else.
std::optional<std::string> normalise_absolute(std::string_view path);

// Throws the FsError for a failed system call on `shown` (a key, or empty
// for the table's directory): 58P01 for ENOENT, 58030 otherwise.
[[noreturn]] void io_failure(const std::string& what, std::string_view shown, int error);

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

// The entries of a directory, read straight with getdents64 through the
// descriptor `dir` from its current position; `dir` stays the caller's and
// must not be read by anyone else meanwhile. A directory stream (fdopendir)
// would stat the descriptor and change its flags first: three system calls
// more per listing.
class DirectoryReader {
public:
    explicit DirectoryReader(int dir) noexcept : dir_(dir) {}
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // The next entry other than "." and "..", or nullptr at the end (errno
    // 0) or on a failure (errno says which).
    const struct dirent64* next() noexcept;

private:
    int dir_;
    std::size_t at_ = 0;
    std::size_t size_ = 0;
    alignas(struct dirent64) char buffer_[16384];
};

}  // namespace ostrel::fs::detail
