// The option errors' messages and SQLSTATEs, and the UTF-8 check of an option
// taken from the catalogs before it enters an option map.
#include "core/option_map.hpp"

#include "core/error.hpp"
#include "core/text_form.hpp"

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel {

OptionsError OptionsError::option_name_not_found(std::string name) {
    return OptionsError(Kind::OptionNameNotFound, std::move(name));
}

OptionsError OptionsError::option_name_is_invalid_utf8(std::string_view name_bytes) {
    // The stored text is the bytes made valid by make_valid_utf8, so the message built from it is
    // always UTF-8.
    return OptionsError(Kind::OptionNameIsInvalidUtf8, make_valid_utf8(name_bytes));
}

OptionsError OptionsError::option_value_is_invalid_utf8(std::string_view value_bytes) {
    return OptionsError(Kind::OptionValueIsInvalidUtf8, make_valid_utf8(value_bytes));
}

// The kind's fixed text surrounds text_. Example: option_name_not_found("host") gives "required
// option `host` is not specified".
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
    // One reservation of the exact total length lets the three appends run without reallocating.
    message.reserve(before.size() + text_.size() + after.size());
    message.append(before).append(text_).append(after);
    return message;
}

std::int32_t OptionsError::sqlstate() const noexcept {
    // A missing option has its own SQLSTATE, while both UTF-8 failures share the
    // invalid-string-format one.
    return kind_ == Kind::OptionNameNotFound ? sqlstate::kFdwOptionNameNotFound : sqlstate::kFdwInvalidStringFormat;
}

AdapterError OptionsError::to_adapter_error(SourceLocation location) const {
    return AdapterError(sqlstate(), message(), std::nullopt, location);
}

std::string_view options_error_kind_name(OptionsError::Kind kind) noexcept {
    switch (kind) {
        case OptionsError::Kind::OptionNameNotFound: return "OptionNameNotFound";
        case OptionsError::Kind::OptionNameIsInvalidUtf8: return "OptionNameIsInvalidUtf8";
        case OptionsError::Kind::OptionValueIsInvalidUtf8: return "OptionValueIsInvalidUtf8";
    }
    // An empty name is returned only for a value outside the three enumerators.
    return "";
}

std::optional<OptionsError> insert_option(OptionMap& options, std::string_view name, std::string_view value) {
    // When both name and value are invalid, only the name's error is returned.
    if (!is_valid_utf8(name)) return OptionsError::option_name_is_invalid_utf8(name);
    if (!is_valid_utf8(value)) return OptionsError::option_value_is_invalid_utf8(value);
    // insert_or_assign is used because plain insert would keep the earlier value for a repeated
    // name.
    options.insert_or_assign(std::string(name), std::string(value));
    return std::nullopt;
}

}  // namespace ostrel
