// Object keys: what a key may be (the same rules for every backend, so that
// a key can never leave its location), its components, and the components of
// a relative path of a table within a location.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/objects/object_error.hpp"

namespace ostrel::objects {

// Names beginning with this prefix are the temporaries of pending writes:
// scans never show them and no key may use it for any of its components.
inline constexpr std::string_view kTempPrefix = ".ostrel-tmp-";

// Splits at '/', dropping empty pieces.
std::vector<std::string> split_path(std::string_view path);

// The components of a relative path within a location or table (the table
// option "path", where "/" or "" is the location itself): leading, trailing
// and repeated slashes dropped. "." or ".." components, NUL bytes or a
// component too long for a file name are an ObjectError (HV024) naming `what`.
std::vector<std::string> relative_components(std::string_view path, std::string_view what);

// Why a key cannot name an object; kNone for a good key.
enum class KeyProblem : std::uint8_t {
    kNone,
    kEmpty,
    kNulByte,
    kAbsolute,        // begins with '/'
    kEmptyComponent,  // "a//b" or a trailing '/'
    kDotComponent,    // "." or ".."
    kReservedName,    // a component begins with kTempPrefix
    kTooLong,         // a component longer than a file name may be, or the key than a path
};

KeyProblem check_key(std::string_view key) noexcept;
std::string key_problem_text(KeyProblem problem);

// The key's components; an ObjectError (22023) with the reason for a bad key.
std::vector<std::string> key_components(std::string_view key);

}  // namespace ostrel::objects
