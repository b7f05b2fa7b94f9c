// Text forms of the adapter's records, compared as whole strings, and the
// UTF-8 checks that share the forms' rule for ill-formed bytes.
#include "core/text_form.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using nlohmann::json;

// One cell and its exact expected text.
struct CellCase {
    Cell cell;
    std::string expected;
};

// The expected text doubles as the trace label, so a failing case names itself.
void expect_cells(const std::vector<CellCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(to_text(c.cell), c.expected);
    }
}

// Each Cell alternative prints as its name with the payload in parentheses. Dates and timestamps
// wrap a second, named inner form, and Timestamptz's inner name is TimestampWithTimeZone. Numeric
// shows its raw bytes, Bytea shows an address (null gives "0x0"), and array items print as
// Some(...) or None.
TEST(CellText, EveryAlternative) {
    cell::Uuid uuid;
    // Only the last of the sixteen bytes is set; the expected text shows the other fifteen as
    // zero.
    uuid.bytes[15] = 1;
    expect_cells({
        {Cell(true), "Bool(true)"},
        {Cell(false), "Bool(false)"},
        {Cell(std::int8_t{-128}), "I8(-128)"},
        {Cell(std::int16_t{32767}), "I16(32767)"},
        {Cell(std::int32_t{-5}), "I32(-5)"},
        {Cell(std::int64_t{std::numeric_limits<std::int64_t>::min()}), "I64(-9223372036854775808)"},
        {Cell(1.5f), "F32(1.5)"},
        {Cell(1.5), "F64(1.5)"},
        {Cell(cell::Numeric{{32, 0, 0, 0, 0, 128, 1, 0}}),
         "Numeric(AnyNumeric { inner: [32, 0, 0, 0, 0, 128, 1, 0] })"},
        {Cell(cell::Numeric{}), "Numeric(AnyNumeric { inner: [] })"},
        {Cell(std::string("abc")), "String(\"abc\")"},
        {Cell(cell::Date{0}), "Date(Date(0))"},
        {Cell(cell::Date{1}), "Date(Date(1))"},
        {Cell(cell::Date{-1}), "Date(Date(-1))"},
        {Cell(cell::Timestamp{0}), "Timestamp(Timestamp(0))"},
        {Cell(cell::Timestamptz{0}), "Timestamptz(TimestampWithTimeZone(0))"},
        {Cell(cell::Timestamptz{-86400000000}), "Timestamptz(TimestampWithTimeZone(-86400000000))"},
        {Cell(cell::Interval{0, 1, 2}), "Interval(Interval { time: 0, day: 1, month: 2 })"},
        {Cell(cell::Interval{-1, -2, -3}), "Interval(Interval { time: -1, day: -2, month: -3 })"},
        {Cell(cell::Json{json::parse(R"({"a": 1})")}), "Json(JsonB(Object {\"a\": Number(1)}))"},
        {Cell(cell::Bytea{nullptr}), "Bytea(0x0)"},
        {Cell(uuid), "Uuid(Uuid([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]))"},
        {Cell(cell::BoolArray{true, std::nullopt, false}), "BoolArray([Some(true), None, Some(false)])"},
        {Cell(cell::I16Array{1, std::nullopt}), "I16Array([Some(1), None])"},
        {Cell(cell::I32Array{1, std::nullopt, 3}), "I32Array([Some(1), None, Some(3)])"},
        {Cell(cell::I64Array{std::nullopt}), "I64Array([None])"},
        {Cell(cell::F32Array{0.1f, std::nullopt}), "F32Array([Some(0.1), None])"},
        {Cell(cell::F64Array{}), "F64Array([])"},
        {Cell(cell::StringArray{std::string("x")}), "StringArray([Some(\"x\")])"},
        {Cell(cell::StringArray{std::nullopt, std::string("a\"b")}), "StringArray([None, Some(\"a\\\"b\")])"},
    });
}

TEST(CellText, ByteaShowsTheAddressInLowerCaseHex) {
    static const char datum[8] = {};
    char expected[64];
    // The address is printed with PRIxPTR, in lower-case hex with no padding, to build the
    // expected text. A static array gives a fixed, non-null address.
    std::snprintf(expected, sizeof expected, "Bytea(0x%" PRIxPTR ")", reinterpret_cast<std::uintptr_t>(datum));
    EXPECT_EQ(to_text(Cell(cell::Bytea{datum})), expected);
}

struct FloatCase {
    double value;
    const char* expected;
};

// Doubles print with the fewest digits that still read back the same value, and whole values get
// ".0". Magnitudes of 1e16 or more, or below 1e-4, switch to exponent form with no "+" or leading
// zeros. So 1e15 is written out, 1e16 is "1e16", 0.0001 stays plain and 1e-5 does not. Every NaN
// prints as "NaN" with no sign, and infinities print in lower case.
TEST(FloatText, DoublesUseShortestDigitsAndTheExponentRule) {
    const double inf = std::numeric_limits<double>::infinity();
    const FloatCase cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e16, "1e16"},
        {1e-5, "1e-5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5e-5, "1.5e-5"},
        {-1e-7, "-1e-7"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100.0, "100.0"},
        {-1234.5, "-1234.5"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e100, "1e100"},
        {-2.5e300, "-2.5e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "NaN"},
        {-std::nan(""), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(to_text(Cell(c.value)), std::string("F64(") + c.expected + ")");
    }
}

// A float gets the shortest digits for float precision, so 0.1f prints "0.1" and not its longer
// value as a double. 16777216.0f is below 1e16 and is written out.
TEST(FloatText, FloatsUseDigitsOfTheirOwnWidth) {
    struct Case {
        float value;
        const char* expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {1.0000001f, "1.0000001"},
        {16777216.0f, "16777216.0"},
        {1e16f, "1e16"},
        {0.0001f, "0.0001"},
        {1.5e-5f, "1.5e-5"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::nanf(""), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(to_text(Cell(c.value)), std::string("F32(") + c.expected + ")");
    }
}

TEST(StringText, Escaping) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The last input is split into two literals; otherwise \xFF would swallow the following "b" as
    // another hex digit. Its ill-formed bytes come out as U+FFFD in the quoted text, following the
    // same rule as make_valid_utf8.
    const Case cases[] = {
        {"", R"("")"},
        {"\"\\", R"("\"\\")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"it's", R"("it's")"},
        {"e\u0301", R"("e\u{301}")"},             // combining acute accent (Mn)
        {"\u20DD", R"("\u{20dd}")"},              // enclosing circle (Me)
        {"\u093E", R"("\u{93e}")"},               // Devanagari vowel sign (Mc)
        {"\xCD\xB8", R"("\u{378}")"},             // unassigned U+0378
        {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},  // noncharacter, unassigned
        {"\u00A0|\u2028|\u00AD|\u200B", R"("\u{a0}|\u{2028}|\u{ad}|\u{200b}")"},
        {"\u0085", R"("\u{85}")"},    // C1 control
        {"\uE000", R"("\u{e000}")"},  // private use
        {"Grüße, Ωμέγα, 日本語, €, 😀", "\"Grüße, Ωμέγα, 日本語, €, 😀\""},
        {"a\xFF"
         "b\xE1\x80",
         "\"a\uFFFDb\uFFFD\""},  // ill-formed bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(to_text(c.input), c.expected);
        // Inside a Cell the same quoted form appears within String(...).
        EXPECT_EQ(to_text(Cell(c.input)), "String(" + c.expected + ")");
    }
}

// Object members print sorted by the bytes of their keys, so "B" (0x42) comes before "a" (0x61)
// and "é" (leading byte 0xC3) comes last. Numbers keep the kind they were parsed as.
// 18446744073709551616 is one past the largest uint64, so it is parsed as a double and printed by
// the double rule as 1.8446744073709552e19.
TEST(JsonText, MembersInByteOrderAndNumberKinds) {
    struct Case {
        const char* document;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"b": 1, "a": 2})", R"(Object {"a": Number(2), "b": Number(1)})"},
        {R"({"é": {}, "z": [], "B": null, "a": [true, null, -2, 1.5, "x"]})",
         R"(Object {"B": Null, "a": Array [Bool(true), Null, Number(-2), Number(1.5), String("x")], "z": Array [], "é": Object {}})"},
        {"{}", "Object {}"},
        {"[]", "Array []"},
        {"null", "Null"},
        {"false", "Bool(false)"},
        {"18446744073709551615", "Number(18446744073709551615)"},
        {"-9223372036854775808", "Number(-9223372036854775808)"},
        {"1.0", "Number(1.0)"},
        {"1e20", "Number(1e20)"},
        {"18446744073709551616", "Number(1.8446744073709552e19)"},
        {"0.1", "Number(0.1)"},
        {R"("q\"uo\\te\n")", R"(String("q\"uo\\te\n"))"},
        {R"({"k\"ey": [[1], [2, [3]]], "l": {"m": {}}})",
         R"(Object {"k\"ey": Array [Array [Number(1)], Array [Number(2), Array [Number(3)]]], "l": Object {"m": Object {}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        json value = json::parse(c.document);
        EXPECT_EQ(to_text(value), c.expected);
        // The same value inside a Cell prints wrapped in Json(JsonB(...)).
        EXPECT_EQ(to_text(Cell(cell::Json{value})), std::string("Json(JsonB(") + c.expected + "))");
    }
}

TEST(JsonText, NumberKindsAreKeptApart) {
    // The same numeric value shows differently by how the document wrote it.
    json object = json::object();
    // Unsigned, signed and floating values set in code keep their kinds too. The double 1.0 prints
    // "Number(1.0)", while the integers print without a fraction.
    object["u"] = std::uint64_t{1};
    object["i"] = std::int64_t{-1};
    object["f"] = 1.0;
    EXPECT_EQ(to_text(object), R"(Object {"f": Number(1.0), "i": Number(-1), "u": Number(1)})");
}

TEST(JsonText, DeepNestingDoesNotRecurse) {
    // 200000 nested arrays; the test requires to_text to handle that depth. The expected text is
    // built by a loop rather than by recursion.
    constexpr std::size_t depth = 200000;
    std::string document(depth, '[');
    document.append(depth, ']');
    json value = json::parse(document);
    std::string expected;
    for (std::size_t i = 0; i < depth; ++i) expected += "Array [";
    expected.append(depth, ']');
    EXPECT_EQ(to_text(value), expected);
}

// Records print as "Name { field: value, ... }", with optionals as Some(...) or None. A Value
// prints as Cell(...) or Array([...]), and strings are quoted with the escaping shown above.
TEST(RecordText, ExamplesOfEachRecord) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    const Case cases[] = {
        {to_text(Value(Cell(std::int32_t{5}))), "Cell(I32(5))"},
        {to_text(Value(Value::Array{Cell(std::int32_t{1}), Cell(std::int32_t{2})})), "Array([I32(1), I32(2)])"},
        {to_text(Value(Value::Array{})), "Array([])"},
        {to_text(Column{"key", 1, 25}), R"(Column { name: "key", num: 1, type_oid: 25 })"},
        {to_text(Param{1, 20}), "Param { id: 1, type_oid: 20 }"},
        {to_text(Qual{"name", "=", Cell(std::string("abc")), false, std::nullopt}),
         R"(Qual { field: "name", operator: "=", value: Cell(String("abc")), use_or: false, param: None })"},
        {to_text(Qual{"id", "<", Cell(std::int64_t{0}), false, Param{1, 20}}),
         R"(Qual { field: "id", operator: "<", value: Cell(I64(0)), use_or: false, param: Some(Param { id: 1, type_oid: 20 }) })"},
        {to_text(Qual{"id", "=", Value::Array{Cell(std::int32_t{1}), Cell(std::int32_t{2})}, true, std::nullopt}),
         R"(Qual { field: "id", operator: "=", value: Array([I32(1), I32(2)]), use_or: true, param: None })"},
        {to_text(Qual{"n", "is not", Cell(std::string("x")), false, std::nullopt}),
         R"(Qual { field: "n", operator: "is not", value: Cell(String("x")), use_or: false, param: None })"},
        {to_text(Sort{"name", 2, false, false, std::nullopt}),
         R"(Sort { field: "name", field_no: 2, reversed: false, nulls_first: false, collate: None })"},
        {to_text(Sort{"name", 2, true, true, std::string("C")}),
         R"(Sort { field: "name", field_no: 2, reversed: true, nulls_first: true, collate: Some("C") })"},
        {to_text(Sort{"ctid", static_cast<std::size_t>(std::int64_t{-1}), false, false, std::nullopt}),
         R"(Sort { field: "ctid", field_no: 18446744073709551615, reversed: false, nulls_first: false, collate: None })"},
        {to_text(Limit{5, 2}), "Limit { count: 5, offset: 2 }"},
        {to_text(std::optional<Limit>()), "None"},
        {to_text(std::optional<Limit>(Limit{5, 2})), "Some(Limit { count: 5, offset: 2 })"},
        {to_text(std::optional<Limit>(Limit{3, 0})), "Some(Limit { count: 3, offset: 0 })"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(RecordText, ListsAsExplainPrintsThem) {
    // Lists print in brackets with items joined by ", ", and empty lists print as "[]".
    const std::vector<Column> tgts = {{"a", 1, 25}, {"b", 2, 20}};
    EXPECT_EQ(to_text(tgts),
              R"([Column { name: "a", num: 1, type_oid: 25 }, Column { name: "b", num: 2, type_oid: 20 }])");
    EXPECT_EQ(to_text(std::vector<Qual>{}), "[]");
    EXPECT_EQ(to_text(std::vector<Sort>{}), "[]");

    const std::vector<Qual> quals = {
        {"a", "=", Cell(std::string("x")), false, std::nullopt},
        {"b", ">", Cell(std::int64_t{7}), false, std::nullopt},
    };
    EXPECT_EQ(to_text(quals),
              R"([Qual { field: "a", operator: "=", value: Cell(String("x")), use_or: false, param: None }, )"
              R"(Qual { field: "b", operator: ">", value: Cell(I64(7)), use_or: false, param: None }])");

    // Appending continues an existing line rather than starting a new one.
    std::string line = "sorts = ";
    // append_text adds to the end of an existing string and leaves its earlier contents in place.
    append_text(line, std::vector<Sort>{{"k", 1, true, false, std::nullopt}});
    EXPECT_EQ(line, R"(sorts = [Sort { field: "k", field_no: 1, reversed: true, nulls_first: false, collate: None }])");
}

TEST(RecordText, MapsAndOtherAdapterRecords) {
    EXPECT_EQ(to_text(OptionMap{}), "{}");
    // Map keys print in byte order ("a" before "url"), and keys and values are quoted with string
    // escaping.
    EXPECT_EQ(to_text(OptionMap{{"url", "s3://b?x=1"}, {"a", "\""}}), R"({"a": "\"", "url": "s3://b?x=1"})");
    EXPECT_EQ(
        to_text(ForeignServerInfo{"s", std::nullopt, std::string("1"), {{"k", "v"}}}),
        R"(ForeignServerInfo { server_name: "s", server_type: None, server_version: Some("1"), options: {"k": "v"} })");
    ImportForeignSchemaStmt stmt{"s", "remote_s", "public", ImportListType::LimitTo, {"a", "b"}, {{"x", "y"}}};
    EXPECT_EQ(
        to_text(stmt),
        R"(ImportForeignSchemaStmt { server_name: "s", remote_schema: "remote_s", local_schema: "public", list_type: LimitTo, table_list: ["a", "b"], options: {"x": "y"} })");
    EXPECT_EQ(to_text(ImportListType::All), "All");
    EXPECT_EQ(to_text(ImportListType::Except), "Except");
}

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD. A truncated E1 80 is one
// subpart, so one replacement. C0 never starts a sequence, so C0 AF gives two. After E0 only
// A0..BF may follow, after ED only 80..9F, and after F4 only 80..8F; so E0 80 AF, ED A0 80 and F4
// 90 80 80 split into single bytes. The mixed case gives "a", then one replacement each for F1 80
// 80, for E1 80 and for C2, then "b", one for 80, "c", two for 80 BF, and "d".
TEST(Utf8, MakeValidReplacesEachMaximalSubpart) {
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
        {"\xC0\xAF", false, r + r},          // overlong: C0 never starts a sequence
        {"\xE0\x80\xAF", false, r + r + r},  // overlong three-byte form
        {"\xE1\x80", false, r},              // truncated: one subpart
        {"\xE1\x80x", false, r + "x"},
        {"\xED\xA0\x80", false, r + r + r},          // surrogate D800
        {"\xF0\x9F\x98", false, r},                  // truncated four-byte form
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", false, r + r + r + r + r},
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false, "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_text(c.expected));
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
        EXPECT_EQ(make_valid_utf8(c.input), c.expected);
        // Whatever the input, the repaired output must pass the validity check.
        EXPECT_TRUE(is_valid_utf8(make_valid_utf8(c.input)));
    }
}

}  // namespace
}  // namespace ostrel
