// The records that the adapter and a wrapper exchange about rows and about a
// query: a typed column value (Cell), a row, and what the query analysis
// hands over (columns, conditions with their operands and parameters, sort
// keys, LIMIT/OFFSET), with their comparisons. Plain C++: nothing here knows
// about the server's nodes or datums.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel {

// ---------------------------------------------------------------------------
// Cell payloads. Alternatives that share a machine representation (a day
// count and an int32, three kinds of int64) get their own small types so that
// every alternative of a Cell is told apart by its payload type alone.
namespace cell {

// Day count; day 0 is 2000-01-01.
struct Date {
    std::int32_t days = 0;
};

// Microseconds since 2000-01-01 00:00:00.
struct Timestamp {
    std::int64_t micros = 0;
};

// Microseconds since 2000-01-01 00:00:00 UTC.
struct Timestamptz {
    std::int64_t micros = 0;
};

// The server's interval record, fields in its order.
struct Interval {
    std::int64_t time = 0;  // microseconds
    std::int32_t day = 0;
    std::int32_t month = 0;
};

// A private copy of a complete detoasted numeric value, varlena header included.
struct Numeric {
    std::vector<std::uint8_t> bytes;
};

// A parsed JSON document. nlohmann::json keeps unsigned, signed and floating
// numbers apart and, with its default std::map object type, orders object
// members by the bytes of their keys. Wrapped so that json's converting
// constructors cannot capture other payloads.
//
// The document is shared and never changed once parsed: copying a cell
// copies a reference. nlohmann::json copies and compares by recursion, one
// stack frame per nesting level, and a document from a query can be nested
// tens of thousands of levels deep; so nothing here copies or compares it
// through the library (equality walks both documents with a stack of its
// own, the text form too, and the library parses and destroys without
// recursion).
class Json {
public:
    Json() = default;
    explicit Json(nlohmann::json document);

    // The document; a default-constructed Json holds JSON null.
    const nlohmann::json& value() const;

    friend bool operator==(const Json& a, const Json& b);

private:
    std::shared_ptr<const nlohmann::json> document_;
};

// The datum's own varlena pointer, possibly still compressed or out of line.
// Not owned: it is valid only while the server memory holding the datum lives,
// and a cell never frees it.
struct Bytea {
    const void* ptr = nullptr;
};

// 16 bytes in the server's uuid byte order.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
};

// Arrays; an absent element is an SQL NULL element.
using BoolArray = std::vector<std::optional<bool>>;
using I16Array = std::vector<std::optional<std::int16_t>>;
using I32Array = std::vector<std::optional<std::int32_t>>;
using I64Array = std::vector<std::optional<std::int64_t>>;
using F32Array = std::vector<std::optional<float>>;
using F64Array = std::vector<std::optional<double>>;
using StringArray = std::vector<std::optional<std::string>>;

bool operator==(const Date& a, const Date& b);
bool operator==(const Timestamp& a, const Timestamp& b);
bool operator==(const Timestamptz& a, const Timestamptz& b);
bool operator==(const Interval& a, const Interval& b);
bool operator==(const Numeric& a, const Numeric& b);
bool operator==(const Json& a, const Json& b);
bool operator==(const Bytea& a, const Bytea& b);
bool operator==(const Uuid& a, const Uuid& b);

}  // namespace cell

namespace detail {
template <typename T, typename Variant>
struct is_alternative;
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// The payloads of the 23 alternatives, in their fixed order.
using CellPayload = std::variant<bool, std::int8_t, std::int16_t, float, std::int32_t, double, std::int64_t,
                                 cell::Numeric, std::string, cell::Date, cell::Timestamp, cell::Timestamptz,
                                 cell::Interval, cell::Json, cell::Bytea, cell::Uuid, cell::BoolArray, cell::I16Array,
                                 cell::I32Array, cell::I64Array, cell::F32Array, cell::F64Array, cell::StringArray>;

// One typed column value. The alternatives and their order are fixed; the
// index of the payload variant is the alternative's number (see Kind).
class Cell {
public:
    enum class Kind : std::uint8_t {
        Bool,
        I8,
        I16,
        F32,
        I32,
        F64,
        I64,
        Numeric,
        String,
        Date,
        Timestamp,
        Timestamptz,
        Interval,
        Json,
        Bytea,
        Uuid,
        BoolArray,
        I16Array,
        I32Array,
        I64Array,
        F32Array,
        F64Array,
        StringArray,
    };

    using Payload = CellPayload;

    // A cell is made from exactly one payload type: Cell(std::int32_t{5}) is
    // I32, Cell(cell::Date{5}) is Date. No implicit conversions take part, so
    // an int64 never turns into a Timestamp and a C string never into a Bool.
    template <typename T, typename = std::enable_if_t<detail::is_alternative<std::decay_t<T>, Payload>::value>>
    Cell(T&& payload)  // NOLINT(google-explicit-constructor): a cell is its payload
        : payload_(std::in_place_type<std::decay_t<T>>, std::forward<T>(payload)) {}

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    const Payload& payload() const noexcept { return payload_; }
    Payload& payload() noexcept { return payload_; }

    template <typename T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&payload_);
    }

    friend bool operator==(const Cell& a, const Cell& b) { return a.payload_ == b.payload_; }
    friend bool operator!=(const Cell& a, const Cell& b) { return !(a == b); }

private:
    Payload payload_;
};

static_assert(std::variant_size_v<Cell::Payload> == 23);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Cell::Kind::Date), Cell::Payload>, cell::Date>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Cell::Kind::StringArray), Cell::Payload>,
                   cell::StringArray>);

// The alternative's name as its text form writes it ("Bool" ... "StringArray").
std::string_view cell_kind_name(Cell::Kind kind) noexcept;

// ---------------------------------------------------------------------------
// A row: column names with their cells, entry i of `cells` belonging to
// `cols`[i]. The fields are open because the modification path filters names
// and cells together.
class Row {
public:
    using Entry = std::pair<const std::string&, const std::optional<Cell>&>;

    // Pairs cols[i] with cells[i], stopping at the end of the shorter sequence.
    class Pairs {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Entry;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = Entry;

            iterator(const Row* row, std::size_t index) : row_(row), index_(index) {}
            Entry operator*() const { return {row_->cols[index_], row_->cells[index_]}; }
            iterator& operator++() {
                ++index_;
                return *this;
            }
            iterator operator++(int) {
                iterator before = *this;
                ++index_;
                return before;
            }
            bool operator==(const iterator& other) const { return index_ == other.index_; }
            bool operator!=(const iterator& other) const { return index_ != other.index_; }

        private:
            const Row* row_;
            std::size_t index_;
        };

        explicit Pairs(const Row& row) : row_(&row) {}
        iterator begin() const { return {row_, 0}; }
        iterator end() const { return {row_, size()}; }
        std::size_t size() const { return std::min(row_->cols.size(), row_->cells.size()); }

    private:
        const Row* row_;
    };

    std::vector<std::string> cols;
    std::vector<std::optional<Cell>> cells;

    // Appends a copy of the name and takes the cell over.
    void push(std::string_view name, std::optional<Cell> cell) {
        cols.emplace_back(name);
        cells.push_back(std::move(cell));
    }

    Pairs iter() const { return Pairs(*this); }

    // Empties both sequences; their capacity stays for the next fetch.
    void clear() noexcept {
        cols.clear();
        cells.clear();
    }
};

// ---------------------------------------------------------------------------
// Records of the query analysis.

// A column that the query reads from the foreign table.
struct Column {
    std::string name;
    std::size_t num = 0;         // attribute number, 1 for the first column
    std::uint32_t type_oid = 0;  // the column's data type
};

// The right-hand operand of a pushed-down condition: one cell, or the
// elements of an array operand.
struct Value {
    using Array = std::vector<Cell>;

    std::variant<Cell, Array> content;

    Value(const Cell& cell) : content(std::in_place_index<0>, cell) {}           // NOLINT
    Value(Cell&& cell) : content(std::in_place_index<0>, std::move(cell)) {}     // NOLINT
    Value(const Array& cells) : content(std::in_place_index<1>, cells) {}        // NOLINT
    Value(Array&& cells) : content(std::in_place_index<1>, std::move(cells)) {}  // NOLINT

    bool is_array() const noexcept { return content.index() == 1; }
    const Cell* cell() const noexcept { return std::get_if<0>(&content); }
    const Array* array() const noexcept { return std::get_if<1>(&content); }
};

// A query parameter that a condition refers to.
struct Param {
    std::size_t id = 0;  // the planner's parameter number
    std::uint32_t type_oid = 0;
};

// One pushed-down condition. `operator_name` is written as "operator" in the
// text form; `operator` itself is reserved in C++.
struct Qual {
    // Brace lists of three to five values read as the members in order. The
    // names are anything a string is made from, and the operand a Value or
    // what makes one (a Cell, an array of cells); each is built straight into
    // its member, so that a list of conditions can build one where it is
    // stored.
    template <typename Field, typename Operator, typename Operand,
              typename = std::enable_if_t<std::is_constructible_v<std::string, Field&&> &&
                                          std::is_constructible_v<std::string, Operator&&> &&
                                          std::is_constructible_v<Value, Operand&&>>>
    Qual(Field&& field_name, Operator&& operator_text, Operand&& operand, bool or_elements = false,
         std::optional<Param> parameter = std::nullopt)
        : field(std::forward<Field>(field_name)),
          operator_name(std::forward<Operator>(operator_text)),
          value(std::forward<Operand>(operand)),
          use_or(or_elements),
          param(parameter),
          operand_unknown(parameter.has_value()) {}

    std::string field;
    std::string operator_name;
    Value value;
    bool use_or = false;         // true only for an array operand written with ANY
    std::optional<Param> param;  // while present, `value` is a placeholder until scan start
    // Set while `value` is not the operand the server compares with: for a
    // condition on a parameter before the scan starts, and after it when the
    // parameter's value is NULL or has no cell form (`value` then holds the
    // placeholder). Such a condition says nothing a wrapper may skip rows
    // by. Not part of the text form.
    bool operand_unknown = false;
    // The operator is one of the server's own, created with the database, so
    // its name says what it compares. A user's operator can take any name
    // (and come first on the search path) and compare anything, so a wrapper
    // that skips rows by a condition does so only when this is set. Not part
    // of the text form.
    bool builtin_operator = false;
};

// One sort key that the query wants.
struct Sort {
    std::string field;
    std::size_t field_no = 0;  // widened with its sign: -1 becomes SIZE_MAX
    bool reversed = false;
    bool nulls_first = false;
    std::optional<std::string> collate;
};

// LIMIT and OFFSET.
struct Limit {
    std::int64_t count = 0;
    std::int64_t offset = 0;
};

bool operator==(const Column& a, const Column& b);
bool operator==(const Value& a, const Value& b);
bool operator==(const Param& a, const Param& b);
bool operator==(const Qual& a, const Qual& b);
bool operator==(const Sort& a, const Sort& b);
bool operator==(const Limit& a, const Limit& b);

}  // namespace ostrel
