// Helpers shared by the files of the filesystem backend.
#include "core/fs/internal.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/fs/base.hpp"
#include "core/fs/walk.hpp"
#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::fs {

namespace {
// Hook installed by set_interrupt_check and run by check_interrupts; while it is null, checking
// does nothing.
void (*interrupt_check)() = nullptr;
}  // namespace

namespace detail {

std::string errno_text(int error) { return std::strerror(error); }

std::string described(std::string_view shown) {
    // An empty `shown` names the table's directory; a key such as a/b becomes "a/b", quotes
    // included.
    return shown.empty() ? std::string("the table's directory") : "\"" + std::string(shown) + "\"";
}

[[noreturn]] void io_failure(const std::string& what, std::string_view shown, int error) {
    // ENOENT becomes kUndefinedFile and every other errno kIoError; the message reads, for
    // example, could not fsync "a/b": followed by strerror's text.
    throw FsError(error == ENOENT ? state::kUndefinedFile : state::kIoError,
                  "could not " + what + " " + described(shown) + ": " + errno_text(error));
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    // Only the first `count` parts are read, so `count` must not exceed parts.size(); a count of 0
    // gives an empty string.
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

bool is_dot(std::string_view name) { return name == "." || name == ".."; }

// Splits at `separator`; empty pieces are dropped unless `keep_empty`.
std::vector<std::string> split_on(std::string_view text, char separator, bool keep_empty) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The `<=` lets a final empty piece through: "a/" with keep_empty gives "a" and "", and empty
    // text gives one empty piece; without keep_empty, "a//b" gives "a" and "b".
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
    // Nineteen digits at most keep the value below 10^19, under the 64-bit limit of about
    // 1.8·10^19, so the loop cannot overflow.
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
    // A "." or ".." anywhere rejects the whole path instead of resolving it.
    for (const std::string& part : parts)
        if (is_dot(part)) return std::nullopt;
    return "/" + join(parts, parts.size());
}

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

const struct dirent64* DirectoryReader::next() noexcept {
    for (;;) {
        if (at_ == size_) {
            const ssize_t read = ::getdents64(dir_, buffer_, sizeof buffer_);
            if (read <= 0) {
                // A clean end reports errno 0, so callers can tell it from a failed getdents64,
                // which leaves errno set.
                if (read == 0) errno = 0;
                return nullptr;
            }
            at_ = 0;
            size_ = static_cast<std::size_t>(read);
        }
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_ + at_);
        // Records vary in length; d_reclen steps to the next one in the buffer.
        at_ += entry->d_reclen;
        if (!is_dot(entry->d_name)) return entry;
    }
}

}  // namespace detail

// Passing null turns the checks off again.
void set_interrupt_check(void (*check)()) { interrupt_check = check; }

}  // namespace ostrel::fs
