// Option maps, as the adapter reads them from the server's catalogs and hands
// them to a wrapper, and the errors of option handling with their messages
// and SQLSTATEs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace ostrel {

// Option name to option value, both text, each name once.
using OptionMap = std::map<std::string, std::string>;

// A failure of option handling; a value, raised by the adapter through its
// AdapterError.
class OptionsError {
public:
    enum class Kind : std::uint8_t {
        OptionNameNotFound,
        OptionNameIsInvalidUtf8,
        OptionValueIsInvalidUtf8,
    };

    // A required option is missing.
    static OptionsError option_name_not_found(std::string name);
    // The name or value bytes are not UTF-8; they are kept made valid.
    static OptionsError option_name_is_invalid_utf8(std::string_view name_bytes);
    static OptionsError option_value_is_invalid_utf8(std::string_view value_bytes);

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

    std::string message() const;
    std::int32_t sqlstate() const noexcept;

    // The record the adapter raises: SQLSTATE and message as above, no detail,
    // located where the conversion is written.
    AdapterError to_adapter_error(SourceLocation location = SourceLocation::current()) const;

    friend bool operator==(const OptionsError& a, const OptionsError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    OptionsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// The variant's name as its text form writes it.
std::string_view options_error_kind_name(OptionsError::Kind kind) noexcept;

// Adds one option taken from the server's catalogs: checks that name and value
// are UTF-8 (the name first) and stores them, a later entry of the same name
// replacing an earlier one. Returns the error instead of storing on failure.
std::optional<OptionsError> insert_option(OptionMap& options, std::string_view name, std::string_view value);

}  // namespace ostrel
