// Option maps and option errors: the UTF-8 check before an option is stored,
// and each error's message, SQLSTATE, text form and raised record.
#include "core/option_map.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "core/text_form.hpp"
#include "printers.hpp"

namespace ostrel {
namespace {

// Each case pairs an error with its expected message, SQLSTATE and text form. The error is then
// raised as an adapter record, which must keep the same message and state, carry no detail, and
// point at the file and line of its raising.
TEST(OptionsError, MessagesStatesAndTextForms) {
    struct Case {
        OptionsError error;
        const char* message;
        const char* sqlstate;
        const char* text;
    };
    // Invalid bytes show as U+FFFD in both the message and the text form. A quote inside a value
    // is escaped only in the text form: the message keeps a"b as it is, while the text form writes
    // a\"b.
    const Case cases[] = {
        {OptionsError::option_name_not_found("rowid_column"), "required option `rowid_column` is not specified",
         "HV00J", R"(OptionNameNotFound("rowid_column"))"},
        {OptionsError::option_name_is_invalid_utf8("ab\xFF"), "option name `ab\uFFFD` is not a valid UTF-8 string",
         "HV00A", "OptionNameIsInvalidUtf8(\"ab\uFFFD\")"},
        {OptionsError::option_value_is_invalid_utf8("caf\xE9"), "option value `caf\uFFFD` is not a valid UTF-8 string",
         "HV00A", "OptionValueIsInvalidUtf8(\"caf\uFFFD\")"},
        {OptionsError::option_value_is_invalid_utf8("a\"b"), "option value `a\"b` is not a valid UTF-8 string", "HV00A",
         R"(OptionValueIsInvalidUtf8("a\"b"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(unpack_sqlstate(c.error.sqlstate()), c.sqlstate);
        EXPECT_EQ(to_text(c.error), c.text);

        // __LINE__ + 1 names the line of the to_adapter_error call, so the location check below
        // proves the record takes its caller's position.
        const int line = __LINE__ + 1;
        const AdapterError raised = c.error.to_adapter_error();
        EXPECT_EQ(unpack_sqlstate(raised.sqlstate()), c.sqlstate);
        EXPECT_EQ(raised.message(), c.message);
        EXPECT_FALSE(raised.detail().has_value());
        EXPECT_EQ(raised.location().line, line);
        // The location's file is compared as a bare name, without any directory part.
        EXPECT_STREQ(raised.location().file(), "option_map_test.cpp");
    }
}

TEST(OptionMap, InsertOptionChecksNameThenValue) {
    OptionMap options;
    EXPECT_EQ(insert_option(options, "url", "s3://b?x=1"), std::nullopt);
    EXPECT_EQ(insert_option(options, "k", "first"), std::nullopt);
    // Inserting a name that is already present replaces its value, so "k" ends up holding
    // "second"; an empty value is stored like any other.
    EXPECT_EQ(insert_option(options, "k", "second"), std::nullopt);
    EXPECT_EQ(insert_option(options, "empty", ""), std::nullopt);
    const OptionMap expected{{"url", "s3://b?x=1"}, {"k", "second"}, {"empty", ""}};
    EXPECT_EQ(options, expected);

    // Both invalid: the name is reported. Nothing is stored on failure.
    EXPECT_EQ(insert_option(options, "n\xFF", "v\xFF"), OptionsError::option_name_is_invalid_utf8("n\xFF"));
    // With a valid name and an invalid value, the value is reported, and the map still equals what
    // it held before both failed inserts.
    EXPECT_EQ(insert_option(options, "n", "v\xFF"), OptionsError::option_value_is_invalid_utf8("v\xFF"));
    EXPECT_EQ(options, expected);
}

}  // namespace
}  // namespace ostrel
