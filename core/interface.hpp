// The records that the adapter and a wrapper exchange (cells, rows, columns,
// conditions, sort keys, limits, option maps) and the wrapper interface itself.
// Plain C++: nothing here knows about the server's nodes or datums.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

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
struct Json {
    nlohmann::json value;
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
struct is_alternative<T, std::variant<Ts...>>
    : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// The payloads of the 23 alternatives, in their fixed order.
using CellPayload =
    std::variant<bool, std::int8_t, std::int16_t, float, std::int32_t, double, std::int64_t,
                 cell::Numeric, std::string, cell::Date, cell::Timestamp, cell::Timestamptz,
                 cell::Interval, cell::Json, cell::Bytea, cell::Uuid, cell::BoolArray,
                 cell::I16Array, cell::I32Array, cell::I64Array, cell::F32Array, cell::F64Array,
                 cell::StringArray>;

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
    template <typename T, typename = std::enable_if_t<
                              detail::is_alternative<std::decay_t<T>, Payload>::value>>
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
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Cell::Kind::Date),
                                                        Cell::Payload>,
                             cell::Date>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Cell::Kind::StringArray),
                                              Cell::Payload>,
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
        std::size_t size() const {
            return std::min(row_->cols.size(), row_->cells.size());
        }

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
    std::size_t num = 0;          // attribute number, 1 for the first column
    std::uint32_t type_oid = 0;   // the column's data type
};

// The right-hand operand of a pushed-down condition: one cell, or the
// elements of an array operand.
struct Value {
    using Array = std::vector<Cell>;

    std::variant<Cell, Array> content;

    Value(Cell cell) : content(std::in_place_index<0>, std::move(cell)) {}  // NOLINT
    Value(Array cells) : content(std::in_place_index<1>, std::move(cells)) {}  // NOLINT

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
    std::string field;
    std::string operator_name;
    Value value;
    bool use_or = false;  // true only for an array operand written with ANY
    std::optional<Param> param;  // while present, `value` is a placeholder until scan start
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

// ---------------------------------------------------------------------------
// UTF-8 checks for texts that come from the server's catalogs.

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as text with every ill-formed sequence replaced by U+FFFD. Each
// maximal subpart of an ill-formed sequence becomes one U+FFFD, the usual
// practice of Unicode and of web encoders, so "\xE1\x80" gives one U+FFFD and
// "\xC0\xAF" two.
std::string make_valid_utf8(std::string_view bytes);

// ---------------------------------------------------------------------------
// Options.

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
std::optional<OptionsError> insert_option(OptionMap& options, std::string_view name,
                                          std::string_view value);

// ---------------------------------------------------------------------------
// What a wrapper learns about its foreign server.
struct ForeignServerInfo {
    std::string server_name;
    std::optional<std::string> server_type;
    std::optional<std::string> server_version;
    OptionMap options;
};

// Which tables an IMPORT FOREIGN SCHEMA restricts the import to.
enum class ImportListType : std::uint8_t {
    All,      // no restriction
    LimitTo,  // only the tables in table_list
    Except,   // every table except those in table_list
};

// IMPORT FOREIGN SCHEMA as the wrapper sees it.
struct ImportForeignSchemaStmt {
    std::string server_name;
    std::string remote_schema;
    std::string local_schema;
    ImportListType list_type = ImportListType::All;
    std::vector<std::string> table_list;  // in the order written
    OptionMap options;
};

// ---------------------------------------------------------------------------
// The wrapper interface.

// Base of every wrapper's own error type. A wrapper step that fails throws its
// error (a class derived from this); being an AdapterError, it unwinds the
// callback body and the callback frame reports it at ERROR with its SQLSTATE,
// message and detail. A step that returns has succeeded.
class WrapperError : public AdapterError {
public:
    using AdapterError::AdapterError;
};

// A wrapper's declared metadata: its type name and a small set of named
// attributes; an attribute that is not declared reads as absent.
struct WrapperMetadata {
    std::string name;
    std::map<std::string, std::string, std::less<>> attributes;

    std::optional<std::string> attribute(std::string_view key) const;
    std::optional<std::string> version() const { return attribute("version"); }
    std::optional<std::string> author() const { return attribute("author"); }
    std::optional<std::string> website() const { return attribute("website"); }
};

// What the adapter knows about a scan beyond the analysis records, so that a
// wrapper can tell when skipping rows or stopping early cannot change the
// query's result. Every field is false unless the adapter has checked it.
struct ScanScope {
    // The LIMIT/OFFSET counts this relation's rows: it is the query's only
    // relation and nothing between the scan and the limit (grouping,
    // DISTINCT, window functions, set-returning functions) changes the rows.
    bool limit_is_local = false;
    // Every restriction clause of the relation became exactly one qual.
    bool all_clauses_pushed = false;
    // Every text comparison of the restriction clauses is deterministic
    // ('=' holds only for equal bytes) ...
    bool quals_deterministic = false;
    // ... and orders text by its bytes (collation "C" or "POSIX", or a
    // default collation that is one of them).
    bool quals_byte_order = false;
    // The sort keys are the query's whole ORDER BY, and every text key among
    // them orders by bytes.
    bool sorts_byte_order = false;
};

// One wrapper instance, owned by the adapter state that created it (scan
// state, modification state, or the schema-import call) and destroyed with it.
// Every step either returns (success) or throws the wrapper's WrapperError.
// The steps with a body here are optional: their defaults are those of a
// wrapper that reaches no storage.
class ForeignDataWrapper {
public:
    virtual ~ForeignDataWrapper() = default;
    ForeignDataWrapper(const ForeignDataWrapper&) = delete;
    ForeignDataWrapper& operator=(const ForeignDataWrapper&) = delete;

    // Before each begin_scan: what the adapter knows about the scan.
    virtual void set_scan_scope(const ScanScope& /*scope*/) {}
    // The scan's next row into `row` (empty on entry): cells under column
    // names; a column the row does not name reads as NULL. False once the
    // scan has no more rows.
    virtual bool next_row(Row& /*row*/) { return false; }
    // The scan starts again from its first row.
    virtual void re_scan() {}
    // The scan ends (also early, under a LIMIT); resources may go.
    virtual void end_scan() {}
    // Lines EXPLAIN ANALYZE adds after the analysis: what the last scan did.
    virtual std::vector<std::string> explain_lines() const { return {}; }

    // A modification starts (once per execution) and ends; `options` are the
    // foreign table's.
    virtual void begin_modify(const OptionMap& /*options*/) {}
    virtual void end_modify() {}

    // A scan starts. The views are valid only during the call.
    virtual void begin_scan(const std::vector<Qual>& quals, const std::vector<Column>& tgts,
                            const std::vector<Sort>& sorts, const std::optional<Limit>& limit,
                            const OptionMap& options) = 0;

    // One inserted row.
    virtual void insert(const Row& row) = 0;
    // One updated row: its identifier and the changed columns.
    virtual void update(const Cell& rowid, const Row& row) = 0;
    // One deleted row, by identifier (the server's "delete" step).
    virtual void remove(const Cell& rowid) = 0;

    // The SQL commands that create the imported foreign tables, in the order
    // the server is to run them.
    virtual std::vector<std::string> import_foreign_schema(const ImportForeignSchemaStmt& stmt) = 0;

protected:
    ForeignDataWrapper() = default;
};

// What the adapter and the SQL-callable functions need of a wrapper type
// besides its instances. Each function may throw the wrapper's WrapperError.
struct WrapperType {
    // A new instance for the foreign server.
    std::unique_ptr<ForeignDataWrapper> (*create)(const ForeignServerInfo& server);
    // The check behind the SQL validator: option strings (absent for a NULL
    // element) and the catalog OID (absent when NULL).
    void (*validate_options)(const std::vector<std::optional<std::string>>& options,
                             std::optional<std::uint32_t> catalog);
    WrapperMetadata (*metadata)();
};

}  // namespace ostrel
