// Cells and rows: which payload makes which alternative, what a copy shares,
// and how a row pairs names with cells.
#include "core/records.hpp"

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
// A char, or a JSON value that converts to arithmetic types, must not slip into a numeric or Bool
// alternative by implicit conversion. Only an exact std::string makes a String cell.
static_assert(!std::is_constructible_v<Cell, char>);
static_assert(!std::is_constructible_v<Cell, nlohmann::json>);
static_assert(std::is_constructible_v<Cell, std::string>);

// The Kind enumerators are numbered 0 to 22 in the listed order, and cell_kind_name returns each
// enumerator's own spelling. The number check fails if the enum is reordered.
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
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cell.kind(), c.kind);
        EXPECT_EQ(static_cast<int>(c.cell.kind()), c.number);
        EXPECT_EQ(cell_kind_name(c.cell.kind()), c.name);
    }
}

// The same machine integer can sit under several alternatives, and each cell must remember which
// alternative it was made as.
TEST(Cell, SameMachineTypeDifferentAlternatives) {
    // int64 payloads of I64, Timestamp and Timestamptz, and the int32 of I32
    // and Date, stay distinct cells.
    const Cell i64(std::int64_t{7});
    const Cell ts(cell::Timestamp{7});
    const Cell tstz(cell::Timestamptz{7});
    EXPECT_NE(i64, ts);
    EXPECT_NE(ts, tstz);
    EXPECT_NE(Cell(std::int32_t{7}), Cell(cell::Date{7}));
    // Equality needs both the same alternative and the same payload.
    EXPECT_EQ(ts, Cell(cell::Timestamp{7}));
    ASSERT_NE(tstz.get_if<cell::Timestamptz>(), nullptr);
    EXPECT_EQ(tstz.get_if<cell::Timestamptz>()->micros, 7);
    // get_if matches the exact alternative type, not the underlying int64, so asking for
    // std::int64_t on a Timestamptz yields null.
    EXPECT_EQ(tstz.get_if<std::int64_t>(), nullptr);
}

// A Bytea cell holds a pointer to bytes it does not own. The copy's ptr is the address of the
// local array itself, so that array must outlive every cell that refers to it.
TEST(Cell, ByteaIsAReferenceThatCopiesShare) {
    const char datum[4] = {1, 2, 3, 4};
    const Cell original(cell::Bytea{datum});
    const Cell copy = original;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    EXPECT_EQ(copy.get_if<cell::Bytea>()->ptr, datum);
    EXPECT_EQ(copy, original);
}

// Equality of JSON cells is the library's own, walked without recursion.
TEST(JsonCell, EqualityAsTheLibraryDefinesIt) {
    struct Case {
        const char* left;
        const char* right;
        bool equal;
    };
    // Numbers compare by value across integer and float (1 equals 1.0), and object member order is
    // ignored. Array order, differing keys, extra members and differing types (array vs object,
    // string vs number) all make cells unequal.
    const Case cases[] = {
        {"1", "1.0", true},
        {R"({"a": [1, {"b": null}]})", R"({"a": [1, {"b": null}]})", true},
        {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},
        {R"({"a": 1})", R"({"b": 1})", false},
        {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
        {"[1, 2]", "[2, 1]", false},
        {"[]", "{}", false},
        {"[1]", "1", false},
        {R"("1")", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        const Cell left(cell::Json{nlohmann::json::parse(c.left)});
        const Cell right(cell::Json{nlohmann::json::parse(c.right)});
        // Both operand orders are checked, so equality must be symmetric.
        EXPECT_EQ(left == right, c.equal);
        EXPECT_EQ(right == left, c.equal);
    }
}

// A document nested far deeper than a stack frame per level allows is
// copied, compared, printed and destroyed: a condition's operand can be such
// a document, and its copy at scan start must not exhaust the stack.
TEST(JsonCell, DeepDocumentsCopyAndCompareWithoutRecursion) {
    // A million nested arrays: any copy, comparison, print or destructor that used a stack frame
    // per level would overflow here.
    constexpr std::size_t depth = 1000000;
    std::string text(depth, '[');
    text.append(depth, ']');
    const Cell original(cell::Json{nlohmann::json::parse(text)});
    const Cell copy = original;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
    EXPECT_TRUE(copy == original);
    const Cell same(cell::Json{nlohmann::json::parse(text)});
    EXPECT_TRUE(same == original);
    // The innermost array holds 1 instead of nothing.
    const std::string inner_differs = std::string(depth - 1, '[') + "[1]" + std::string(depth - 1, ']');
    const Cell different(cell::Json{nlohmann::json::parse(inner_differs)});
    EXPECT_FALSE(different == original);
    // Each level prints "Array [" plus one closing "]", inside "Json(JsonB(" and "))". For depth 2
    // that gives "Json(JsonB(Array [Array []]))", so the length is fixed by the depth alone.
    const std::size_t expected_length =
        std::string("Json(JsonB(").size() + depth * std::string("Array [").size() + depth + std::string("))").size();
    EXPECT_EQ(to_text(copy).size(), expected_length);
}

TEST(Row, PushIterAndClear) {
    Row row;
    // An empty row iterates nothing: begin equals end.
    EXPECT_EQ(row.iter().begin(), row.iter().end());

    std::string name = "a";
    row.push(name, Cell(std::int32_t{1}));
    name = "changed";  // the row holds its own copy
    // A null cell is pushed as std::nullopt and prints as "None"; a present one prints wrapped in
    // Some(...).
    row.push("b", std::nullopt);
    ASSERT_EQ(row.cols.size(), 2u);
    ASSERT_EQ(row.cells.size(), 2u);

    std::vector<std::string> names;
    std::vector<std::string> cells;
    for (auto [col, cell] : row.iter()) {
        names.push_back(col);
        cells.push_back(to_text(cell));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cells, (std::vector<std::string>{"Some(I32(1))", "None"}));

    const auto capacity = row.cols.capacity();
    // clear empties both vectors but keeps their allocated storage, as the capacity check shows.
    row.clear();
    EXPECT_TRUE(row.cols.empty());
    EXPECT_TRUE(row.cells.empty());
    EXPECT_EQ(row.cols.capacity(), capacity);
    EXPECT_EQ(row.iter().size(), 0u);
}

// iter pairs cols[i] with cells[i] and stops at the shorter of the two sequences. For example,
// three names and one cell yield only "a", and size() reports that paired count.
TEST(Row, IterStopsAtTheShorterSequence) {
    struct Case {
        std::vector<std::string> cols;
        std::size_t cells;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, 0, {}},       {{"a", "b", "c"}, 1, {"a"}}, {{"a", "b", "c"}, 0, {}},
        {{"a"}, 3, {"a"}}, {{"a", "b"}, 2, {"a", "b"}},
    };
    for (const auto& c : cases) {
        Row row;
        row.cols = c.cols;
        // Cell i holds the integer i, so the loop can check that each name was paired with the
        // cell at its own index.
        for (std::size_t i = 0; i < c.cells; ++i) row.cells.emplace_back(Cell(std::int64_t(i)));
        std::vector<std::string> seen;
        std::int64_t index = 0;
        for (const auto& [col, cell] : row.iter()) {
            seen.push_back(col);
            ASSERT_TRUE(cell.has_value());
            EXPECT_EQ(*cell, Cell(index++));  // paired with the cell of the same index
        }
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(row.iter().size(), c.expected.size());
    }
}

}  // namespace
}  // namespace ostrel
