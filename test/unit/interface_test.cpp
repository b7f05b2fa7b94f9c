// Cells, rows, UTF-8 repair, option maps and option errors of the adapter's
// record layer.
#include "core/interface.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_form.hpp"
#include "printers.hpp"

namespace ostrel {
namespace {

// A cell is made from exact payload types only.
static_assert(!std::is_constructible_v<Cell, const char*>);
// Construction from these types is rejected at compile time, so a string literal must be wrapped
// in std::string and a JSON value in cell::Json before it can become a cell.
static_assert(!std::is_constructible_v<Cell, char>);
static_assert(!std::is_constructible_v<Cell, nlohmann::json>);
static_assert(std::is_constructible_v<Cell, std::string>);

// The number column fixes each Kind's integer value, in declaration order from Bool = 0 to
// StringArray = 22, and the name column fixes cell_kind_name. Reordering or inserting a Kind
// shifts these values and fails here.
TEST(Cell, EachPayloadTypeSelectsItsAlternative) {
    struct Case {
        Cell cell;
        Cell::Kind kind;
        int number;
        const char* name;
    };
    const Case cases[] = {
        {Cell(true), Cell::Kind::Bool, 0, "Bool"},
        {Cell(std::int8_t{1}), Cell::Kind::I8, 1, "I8"},
        {Cell(std::int16_t{1}), Cell::Kind::I16, 2, "I16"},
        {Cell(1.0f), Cell::Kind::F32, 3, "F32"},
        {Cell(std::int32_t{1}), Cell::Kind::I32, 4, "I32"},
        {Cell(1.0), Cell::Kind::F64, 5, "F64"},
        {Cell(std::int64_t{1}), Cell::Kind::I64, 6, "I64"},
        {Cell(cell::Numeric{}), Cell::Kind::Numeric, 7, "Numeric"},
        {Cell(std::string()), Cell::Kind::String, 8, "String"},
        {Cell(cell::Date{1}), Cell::Kind::Date, 9, "Date"},
        {Cell(cell::Timestamp{1}), Cell::Kind::Timestamp, 10, "Timestamp"},
        {Cell(cell::Timestamptz{1}), Cell::Kind::Timestamptz, 11, "Timestamptz"},
        {Cell(cell::Interval{}), Cell::Kind::Interval, 12, "Interval"},
        {Cell(cell::Json{}), Cell::Kind::Json, 13, "Json"},
        {Cell(cell::Bytea{}), Cell::Kind::Bytea, 14, "Bytea"},
        {Cell(cell::Uuid{}), Cell::Kind::Uuid, 15, "Uuid"},
        {Cell(cell::BoolArray{}), Cell::Kind::BoolArray, 16, "BoolArray"},
        {Cell(cell::I16Array{}), Cell::Kind::I16Array, 17, "I16Array"},
        {Cell(cell::I32Array{}), Cell::Kind::I32Array, 18, "I32Array"},
        {Cell(cell::I64Array{}), Cell::Kind::I64Array, 19, "I64Array"},
        {Cell(cell::F32Array{}), Cell::Kind::F32Array, 20, "F32Array"},
        {Cell(cell::F64Array{}), Cell::Kind::F64Array, 21, "F64Array"},
        {Cell(cell::StringArray{}), Cell::Kind::StringArray, 22, "StringArray"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name so the failing alternative is visible.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cell.kind(), c.kind);
        EXPECT_EQ(static_cast<int>(c.cell.kind()), c.number);
        EXPECT_EQ(cell_kind_name(c.cell.kind()), c.name);
    }
}

TEST(Cell, SameMachineTypeDifferentAlternatives) {
    // int64 payloads of I64, Timestamp and Timestamptz, and the int32 of I32
    // and Date, stay distinct cells.
    const Cell i64(std::int64_t{7});
    const Cell ts(cell::Timestamp{7});
    const Cell tstz(cell::Timestamptz{7});
    // Equality compares the alternative as well as the payload, so an I64 holding 7 and a
    // Timestamp holding 7 differ.
    EXPECT_NE(i64, ts);
    EXPECT_NE(ts, tstz);
    EXPECT_NE(Cell(std::int32_t{7}), Cell(cell::Date{7}));
    EXPECT_EQ(ts, Cell(cell::Timestamp{7}));
    // ASSERT rather than EXPECT, because the next line dereferences the pointer and must not run
    // when it is null.
    ASSERT_NE(tstz.get_if<cell::Timestamptz>(), nullptr);
    EXPECT_EQ(tstz.get_if<cell::Timestamptz>()->micros, 7);
    // get_if selects by alternative type, not by the underlying integer, so asking a Timestamptz
    // cell for int64_t yields null.
    EXPECT_EQ(tstz.get_if<std::int64_t>(), nullptr);
}

TEST(Cell, ByteaIsAReferenceThatCopiesShare) {
    const char datum[4] = {1, 2, 3, 4};
    const Cell original(cell::Bytea{datum});
    const Cell copy = original;
    // The copy points at the caller's array itself, so datum must outlive every cell that refers
    // to it.
    EXPECT_EQ(copy.get_if<cell::Bytea>()->ptr, datum);
    EXPECT_EQ(copy, original);
}

TEST(Row, PushIterAndClear) {
    Row row;
    // A fresh row yields no pairs: begin equals end.
    EXPECT_EQ(row.iter().begin(), row.iter().end());

    std::string name = "a";
    row.push(name, Cell(std::int32_t{1}));
    name = "changed";  // the row holds its own copy
    // std::nullopt stores an absent cell, which prints as "None" where a present cell prints as
    // "Some(...)".
    row.push("b", std::nullopt);
    ASSERT_EQ(row.cols.size(), 2u);
    ASSERT_EQ(row.cells.size(), 2u);

    std::vector<std::string> names;
    std::vector<std::string> cells;
    // iter pairs each column name with the cell at the same index.
    for (auto [col, cell] : row.iter()) {
        names.push_back(col);
        cells.push_back(to_text(cell));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cells, (std::vector<std::string>{"Some(I32(1))", "None"}));

    // clear empties both vectors but keeps their storage, so a reused row does not reallocate; the
    // capacity check enforces that.
    const auto capacity = row.cols.capacity();
    row.clear();
    EXPECT_TRUE(row.cols.empty());
    EXPECT_TRUE(row.cells.empty());
    EXPECT_EQ(row.cols.capacity(), capacity);
    EXPECT_EQ(row.iter().size(), 0u);
}

TEST(Row, IterStopsAtTheShorterSequence) {
    struct Case {
        std::vector<std::string> cols;
        std::size_t cells;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, 0, {}},
        {{"a", "b", "c"}, 1, {"a"}},
        {{"a", "b", "c"}, 0, {}},
        {{"a"}, 3, {"a"}},
        {{"a", "b"}, 2, {"a", "b"}},
    };
    for (const auto& c : cases) {
        Row row;
        // Columns and cells are filled directly instead of through push so that their lengths can
        // differ. For example, three columns and one cell yield only "a".
        row.cols = c.cols;
        // Cell i holds int64 i, which lets the loop check that each name is paired with the cell
        // of its own index.
        for (std::size_t i = 0; i < c.cells; ++i) row.cells.emplace_back(Cell(std::int64_t(i)));
        std::vector<std::string> seen;
        std::int64_t index = 0;
        for (const auto& [col, cell] : row.iter()) {
            seen.push_back(col);
            ASSERT_TRUE(cell.has_value());
            EXPECT_EQ(*cell, Cell(index++));  // paired with the cell of the same index
        }
        EXPECT_EQ(seen, c.expected);
        // size() must agree with the number of pairs the loop actually produced, including the
        // zero cases.
        EXPECT_EQ(row.iter().size(), c.expected.size());
    }
}

TEST(Utf8, MakeValidReplacesEachMaximalSubpart) {
    // Every invalid stretch in an expected output is replaced by this replacement character.
    const std::string r = "\uFFFD";
    struct Case {
        std::string input;
        bool valid;
        std::string expected;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\x80", false, r},
        {"\xFF", false, r},
        {"\xC0\xAF", false, r + r},                        // overlong: C0 never starts a sequence
        {"\xE0\x80\xAF", false, r + r + r},                // overlong three-byte form
        {"\xE1\x80", false, r},                            // truncated: one subpart
        {"\xE1\x80x", false, r + "x"},
        {"\xED\xA0\x80", false, r + r + r},                // surrogate D800
        {"\xF0\x9F\x98", false, r},                        // truncated four-byte form
        {"\xF4\x90\x80\x80", false, r + r + r + r},        // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", false, r + r + r + r + r},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& c : cases) {
        // The expected output's text form labels the case, because raw inputs can hold unprintable
        // bytes.
        SCOPED_TRACE(to_text(c.expected));
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
        EXPECT_EQ(make_valid_utf8(c.input), c.expected);
        // Whatever the input, the repaired string must itself pass validation.
        EXPECT_TRUE(is_valid_utf8(make_valid_utf8(c.input)));
    }
}

TEST(OptionsError, MessagesStatesAndTextForms) {
    struct Case {
        OptionsError error;
        const char* message;
        const char* sqlstate;
        const char* text;
    };
    // The missing-name error carries HV00J and both invalid-UTF-8 errors carry HV00A. Messages and
    // text forms show the repaired string rather than the raw bytes.
    const Case cases[] = {
        {OptionsError::option_name_not_found("rowid_column"),
         "required option `rowid_column` is not specified", "HV00J",
         R"(OptionNameNotFound("rowid_column"))"},
        {OptionsError::option_name_is_invalid_utf8("ab\xFF"),
         "option name `ab\uFFFD` is not a valid UTF-8 string", "HV00A",
         "OptionNameIsInvalidUtf8(\"ab\uFFFD\")"},
        {OptionsError::option_value_is_invalid_utf8("caf\xE9"),
         "option value `caf\uFFFD` is not a valid UTF-8 string", "HV00A",
         "OptionValueIsInvalidUtf8(\"caf\uFFFD\")"},
        {OptionsError::option_value_is_invalid_utf8("a\"b"),
         "option value `a\"b` is not a valid UTF-8 string", "HV00A",
         R"(OptionValueIsInvalidUtf8("a\"b"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.message);
        // sqlstate() returns a packed code, and unpack_sqlstate turns it back into the
        // five-character string.
        EXPECT_EQ(unpack_sqlstate(c.error.sqlstate()), c.sqlstate);
        EXPECT_EQ(to_text(c.error), c.text);

        // The adapter error records the line of the to_adapter_error call, which is always the
        // next line. Inserting anything between these two lines breaks the location check.
        const int line = __LINE__ + 1;
        const AdapterError raised = c.error.to_adapter_error();
        EXPECT_EQ(unpack_sqlstate(raised.sqlstate()), c.sqlstate);
        EXPECT_EQ(raised.message(), c.message);
        EXPECT_FALSE(raised.detail().has_value());
        EXPECT_EQ(raised.location().line, line);
        // The recorded file is the bare file name with no directory part.
        EXPECT_STREQ(raised.location().file(), "interface_test.cpp");
    }
}

TEST(OptionMap, InsertOptionChecksNameThenValue) {
    OptionMap options;
    // Success returns no error. The value is stored as given, including characters such as '?' and
    // '='.
    EXPECT_EQ(insert_option(options, "url", "s3://b?x=1"), std::nullopt);
    EXPECT_EQ(insert_option(options, "k", "first"), std::nullopt);
    // A repeated key replaces the earlier value, so "k" ends as "second". An empty value is
    // accepted as well.
    EXPECT_EQ(insert_option(options, "k", "second"), std::nullopt);
    EXPECT_EQ(insert_option(options, "empty", ""), std::nullopt);
    const OptionMap expected{{"url", "s3://b?x=1"}, {"k", "second"}, {"empty", ""}};
    EXPECT_EQ(options, expected);

    // Both invalid: the name is reported. Nothing is stored on failure.
    EXPECT_EQ(insert_option(options, "n\xFF", "v\xFF"),
              OptionsError::option_name_is_invalid_utf8("n\xFF"));
    // With a valid name, an invalid value is reported, and the map still equals its earlier
    // contents afterwards.
    EXPECT_EQ(insert_option(options, "n", "v\xFF"),
              OptionsError::option_value_is_invalid_utf8("v\xFF"));
    EXPECT_EQ(options, expected);
}

}  // namespace
}  // namespace ostrel
