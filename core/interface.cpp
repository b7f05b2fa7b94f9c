// Comparisons of the adapter's records, the UTF-8 checks of catalog texts and
// the option errors with their messages and SQLSTATEs.
#include "core/interface.hpp"

#include <unicode/utf8.h>

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel {

namespace cell {

// Each of these compares only its one stored count, so two values are equal exactly when that
// count is.
bool operator==(const Date& a, const Date& b) { return a.days == b.days; }
bool operator==(const Timestamp& a, const Timestamp& b) { return a.micros == b.micros; }
bool operator==(const Timestamptz& a, const Timestamptz& b) { return a.micros == b.micros; }
// The three parts are compared one by one with no carrying between them, so an interval of one
// month and one of 30 days are unequal here.
bool operator==(const Interval& a, const Interval& b) {
    return a.time == b.time && a.day == b.day && a.month == b.month;
}
// Numeric, Json, Bytea and Uuid each compare only their one member, using that member's own ==.
bool operator==(const Numeric& a, const Numeric& b) { return a.bytes == b.bytes; }
bool operator==(const Json& a, const Json& b) { return a.value == b.value; }
bool operator==(const Bytea& a, const Bytea& b) { return a.ptr == b.ptr; }
bool operator==(const Uuid& a, const Uuid& b) { return a.bytes == b.bytes; }

}  // namespace cell

// Maps each kind to its enumerator's name; a value outside the listed cases falls through the
// switch to an empty view.
std::string_view cell_kind_name(Cell::Kind kind) noexcept {
    switch (kind) {
        case Cell::Kind::Bool: return "Bool";
        case Cell::Kind::I8: return "I8";
        case Cell::Kind::I16: return "I16";
        case Cell::Kind::F32: return "F32";
        case Cell::Kind::I32: return "I32";
        case Cell::Kind::F64: return "F64";
        case Cell::Kind::I64: return "I64";
        case Cell::Kind::Numeric: return "Numeric";
        case Cell::Kind::String: return "String";
        case Cell::Kind::Date: return "Date";
        case Cell::Kind::Timestamp: return "Timestamp";
        case Cell::Kind::Timestamptz: return "Timestamptz";
        case Cell::Kind::Interval: return "Interval";
        case Cell::Kind::Json: return "Json";
        case Cell::Kind::Bytea: return "Bytea";
        case Cell::Kind::Uuid: return "Uuid";
        case Cell::Kind::BoolArray: return "BoolArray";
        case Cell::Kind::I16Array: return "I16Array";
        case Cell::Kind::I32Array: return "I32Array";
        case Cell::Kind::I64Array: return "I64Array";
        case Cell::Kind::F32Array: return "F32Array";
        case Cell::Kind::F64Array: return "F64Array";
        case Cell::Kind::StringArray: return "StringArray";
    }
    return "";
}

// Two columns are equal when name, number and type OID all match.
bool operator==(const Column& a, const Column& b) {
    return a.name == b.name && a.num == b.num && a.type_oid == b.type_oid;
}
bool operator==(const Value& a, const Value& b) { return a.content == b.content; }
bool operator==(const Param& a, const Param& b) {
    return a.id == b.id && a.type_oid == b.type_oid;
}
// Every field takes part, including the operator text and the OR flag, so quals that differ only
// in use_or are unequal.
bool operator==(const Qual& a, const Qual& b) {
    return a.field == b.field && a.operator_name == b.operator_name && a.value == b.value &&
           a.use_or == b.use_or && a.param == b.param;
}
// Both the field name and its number are compared, as are direction, null placement and collation.
bool operator==(const Sort& a, const Sort& b) {
    return a.field == b.field && a.field_no == b.field_no && a.reversed == b.reversed &&
           a.nulls_first == b.nulls_first && a.collate == b.collate;
}
bool operator==(const Limit& a, const Limit& b) {
    return a.count == b.count && a.offset == b.offset;
}

// ICU's U8_NEXT decodes one code point and, on an ill-formed sequence, stops
// after its maximal subpart and yields a negative value; both functions below
// rely on that to agree on what is ill-formed.
bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    std::size_t i = 0;
    while (i < length) {
        // Skipping ASCII bytes here gives the same verdict as decoding them, since U8_NEXT yields
        // an ASCII byte as itself.
        if (s[i] < 0x80) {  // ASCII needs no decoding
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // One ill-formed sequence anywhere makes the whole text invalid; an empty view is valid.
        if (c < 0) return false;
    }
    return true;
}

// Each ill-formed maximal subpart becomes one U+FFFD and well-formed sequences are copied byte for
// byte; e.g. the bytes 61 FF 62 become 61 EF BF BD 62, and a truncated E2 82 at the end becomes a
// single U+FFFD.
std::string make_valid_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    std::string out;
    // A lower bound only: each replaced byte may grow to three, so the string can still
    // reallocate.
    out.reserve(length);
    std::size_t i = 0;
    while (i < length) {
        // start keeps the sequence's first byte, since U8_NEXT moves i past the whole sequence.
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += kReplacement;
        else
            out.append(bytes.data() + start, i - start);
    }
    return out;
}

OptionsError OptionsError::option_name_not_found(std::string name) {
    return OptionsError(Kind::OptionNameNotFound, std::move(name));
}

// The stored text is repaired so that the message built from it is itself valid UTF-8.
OptionsError OptionsError::option_name_is_invalid_utf8(std::string_view name_bytes) {
    return OptionsError(Kind::OptionNameIsInvalidUtf8, make_valid_utf8(name_bytes));
}

OptionsError OptionsError::option_value_is_invalid_utf8(std::string_view value_bytes) {
    return OptionsError(Kind::OptionValueIsInvalidUtf8, make_valid_utf8(value_bytes));
}

// The text is placed between fixed halves; e.g. option_name_not_found("path") gives: required
// option `path` is not specified.
std::string OptionsError::message() const {
    std::string_view before;
    std::string_view after;
    switch (kind_) {
        case Kind::OptionNameNotFound:
            before = "required option `";
            after = "` is not specified";
            break;
        case Kind::OptionNameIsInvalidUtf8:
            before = "option name `";
            after = "` is not a valid UTF-8 string";
            break;
        case Kind::OptionValueIsInvalidUtf8:
            before = "option value `";
            after = "` is not a valid UTF-8 string";
            break;
    }
    std::string message;
    message.reserve(before.size() + text_.size() + after.size());
    message.append(before).append(text_).append(after);
    return message;
}

// The not-found kind has its own SQLSTATE; both UTF-8 kinds share the invalid-string-format one.
std::int32_t OptionsError::sqlstate() const noexcept {
    return kind_ == Kind::OptionNameNotFound ? sqlstate::kFdwOptionNameNotFound
                                             : sqlstate::kFdwInvalidStringFormat;
}

// Keeps the kind's SQLSTATE and message and adds no detail.
AdapterError OptionsError::to_adapter_error(SourceLocation location) const {
    return AdapterError(sqlstate(), message(), std::nullopt, location);
}

// Enumerator names of the option-error kinds; a value outside them yields an empty view.
std::string_view options_error_kind_name(OptionsError::Kind kind) noexcept {
    switch (kind) {
        case OptionsError::Kind::OptionNameNotFound: return "OptionNameNotFound";
        case OptionsError::Kind::OptionNameIsInvalidUtf8: return "OptionNameIsInvalidUtf8";
        case OptionsError::Kind::OptionValueIsInvalidUtf8: return "OptionValueIsInvalidUtf8";
    }
    return "";
}

// The name is checked first, so when both are invalid only the name's error comes back; on either
// error the map is left unchanged, and a name already present takes the new value.
std::optional<OptionsError> insert_option(OptionMap& options, std::string_view name,
                                          std::string_view value) {
    if (!is_valid_utf8(name)) return OptionsError::option_name_is_invalid_utf8(name);
    if (!is_valid_utf8(value)) return OptionsError::option_value_is_invalid_utf8(value);
    options.insert_or_assign(std::string(name), std::string(value));
    return std::nullopt;
}

std::optional<std::string> WrapperMetadata::attribute(std::string_view key) const {
    auto found = attributes.find(key);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
}

}  // namespace ostrel
