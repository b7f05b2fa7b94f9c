// The one text form of each adapter record, as EXPLAIN and debug traces show
// it. Every form is built from four shapes (wrapper "Name(item)", record
// "Name { field: value, ... }", list "[a, b]", map "{k: v}") and a few leaf
// rules, all appended into one std::string without line breaks.
//
// Leaf rules:
// - Strings are quoted. \" \\ \t \r \n and \0 are escaped by name; every other
//   character that is not printable is written as \u{hex} (lower-case code
//   point, no leading zeros). Printable means the Unicode general category is
//   a letter, number, punctuation or symbol, or the character is the ASCII
//   space. So controls, format characters (soft hyphen, zero-width and bidi
//   controls), surrogates, private-use and unassigned code points, combining
//   marks (Mn, Mc, Me) and separators other than the space (no-break space,
//   line and paragraph separators) are escaped: each of them is invisible,
//   ambiguous or attaches to its neighbour on one line of text. Bytes that are
//   not well-formed UTF-8 are written as U+FFFD, one per maximal subpart.
// - Floats use the fewest significant digits that read back to the same value
//   of their own width; exponential from magnitude 1e16 and below 1e-4
//   (1e16, 1.5e-5), else positional with at least one fractional digit (1.0,
//   0.0001, -0.0); NaN, inf, -inf.
// - Optional items are None or Some(item).
//
// Beside the forms: the UTF-8 checks of texts taken from the server's catalogs
// (names, option values), which follow the same rule for ill-formed bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/interface.hpp"

namespace ostrel {

// UTF-8 checks.

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as text with every ill-formed sequence replaced by U+FFFD. Each
// maximal subpart of an ill-formed sequence becomes one U+FFFD, the usual
// practice of Unicode and of web encoders, so "\xE1\x80" gives one U+FFFD and
// "\xC0\xAF" two.
std::string make_valid_utf8(std::string_view bytes);

// Leaves.
void append_text(std::string& out, bool value);
void append_text(std::string& out, float value);
void append_text(std::string& out, double value);
void append_text(std::string& out, std::int64_t value);
void append_text(std::string& out, std::uint64_t value);
void append_text(std::string& out, std::string_view text);  // quoted and escaped
void append_text(std::string& out, const std::string& text);
void append_text(std::string& out, const char* text);

// Narrower integers (and the platform's other spellings of 64-bit ones) are
// written like the 64-bit integers of their signedness. Character types are
// left out on purpose: a char is not a number here.
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                           !std::is_same_v<T, std::int64_t> && !std::is_same_v<T, std::uint64_t>,
                                       int> = 0>
void append_text(std::string& out, T value) {
    if constexpr (std::is_signed_v<T>)
        append_text(out, static_cast<std::int64_t>(value));
    else
        append_text(out, static_cast<std::uint64_t>(value));
}

// A JSON value: Null, Bool(..), Number(..), String(..), Array [..],
// Object {..} with members in the byte order of their keys. Templated only so
// that nothing converts into a json on its way here.
void append_json_text(std::string& out, const nlohmann::json& value);
template <typename J, std::enable_if_t<std::is_same_v<J, nlohmann::json>, int> = 0>
void append_text(std::string& out, const J& value) {
    append_json_text(out, value);
}

// Records.
void append_text(std::string& out, const Cell& cell);
void append_text(std::string& out, const Value& value);
void append_text(std::string& out, const Column& column);
void append_text(std::string& out, const Param& param);
void append_text(std::string& out, const Qual& qual);
void append_text(std::string& out, const Sort& sort);
void append_text(std::string& out, const Limit& limit);
void append_text(std::string& out, const OptionsError& error);
void append_text(std::string& out, ImportListType list_type);
void append_text(std::string& out, const ForeignServerInfo& server);
void append_text(std::string& out, const ImportForeignSchemaStmt& stmt);

// Containers. Declared before they are defined so that nested containers
// (a list of optional items) find each other.
template <typename T>
void append_text(std::string& out, const std::optional<T>& item);
template <typename T, typename A>
void append_text(std::string& out, const std::vector<T, A>& items);
template <typename K, typename V, typename C, typename A>
void append_text(std::string& out, const std::map<K, V, C, A>& entries);

template <typename T>
void append_text(std::string& out, const std::optional<T>& item) {
    if (!item) {
        out += "None";
        return;
    }
    out += "Some(";
    append_text(out, *item);
    out += ')';
}

template <typename T, typename A>
void append_text(std::string& out, const std::vector<T, A>& items) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        append_text(out, item);
    }
    out += ']';
}

template <typename K, typename V, typename C, typename A>
void append_text(std::string& out, const std::map<K, V, C, A>& entries) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : entries) {
        if (!first) out += ", ";
        first = false;
        append_text(out, key);
        out += ": ";
        append_text(out, value);
    }
    out += '}';
}

// The text form of anything above as a new string.
template <typename T>
std::string to_text(const T& value) {
    std::string out;
    append_text(out, value);
    return out;
}

}  // namespace ostrel
