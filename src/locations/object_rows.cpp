/*
 * Shares the server-side handling of object rows among the wrappers. While a modification is
 * planned, column types are checked against a fixed table. Scans emit each object through
 * write_object_row, in the positions object_row_columns names. Modifications read their key and
 * body cells back through key_of, body_of and updated_body, raising ObjectError with a SQLSTATE.
 * Server calls go through pg::guarded, so their errors come back through the guard.
 */
#include "src/locations/object_rows.hpp"

#include <algorithm>
#include <array>

#include "core/objects/keys.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/pg/varlena.hpp"

extern "C" {
#include "catalog/pg_type.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
}

namespace ostrel::objects {

namespace {

constexpr std::int32_t kFdwInvalidDataType = make_sqlstate("HV004");

// The types each column the wrappers use may have: those a scan stores the
// object's value in and a modification reads as the cell it needs (varchar
// converts as text). Any other type (char(n), which pads; name, which
// truncates; a domain, whose checks a scan could not apply) is refused while
// a modification is planned, so that no value reads as missing and no row
// is counted but left unchanged.
struct ColumnTypes {
    // Matched against Column::name; a column that no rule names is not checked at all.
    std::string_view column;
    std::array<Oid, 3> types;  // InvalidOid fills the rest
    const char* described;
};

// For example, a body column of type text matches the second entry and passes, while a size column
// of type integer matches nothing and is refused with HV004.
constexpr ColumnTypes kColumnTypes[] = {
    {"key", {TEXTOID, VARCHAROID}, "text or character varying"},
    {"size", {INT8OID, NUMERICOID}, "bigint or numeric"},
    {"last_modified", {TIMESTAMPTZOID}, "timestamp with time zone"},
    {"body", {BYTEAOID, TEXTOID, VARCHAROID}, "bytea, text or character varying"},
};

}  // namespace

// A bytea value is one allocation: its header and payload together may not exceed MaxAllocSize, so
// the payload gets the rest.
std::uint64_t max_body_bytes() noexcept { return MaxAllocSize - VARHDRSZ; }

void check_column_types(const std::vector<Column>& columns, std::string_view table) {
    for (const Column& column : columns) {
        for (const ColumnTypes& rule : kColumnTypes) {
            if (rule.column != column.name) continue;
            // A matching type ends the search of rules for this column; only a column named by a
            // rule but of another type reaches the throw.
            if (std::find(rule.types.begin(), rule.types.end(), column.type_oid) != rule.types.end()) break;
            const std::string type = pg::take_text(pg::guarded(format_type_be, column.type_oid), "type name");
            throw ObjectError(kFdwInvalidDataType,
                              "column \"" + column.name + "\" of " + std::string(table) + " cannot be of type " + type,
                              std::string("It must be ") + rule.described + ".");
        }
    }
}

const std::optional<Cell>* find_cell(const Row& row, std::string_view name) {
    // Bounded by the shorter of the two vectors, so a name without a cell at its position yields
    // nullptr, as an unnamed column does.
    for (std::size_t i = 0; i < std::min(row.cols.size(), row.cells.size()); ++i)
        if (row.cols[i] == name) return &row.cells[i];
    return nullptr;
}

std::vector<std::string> object_row_columns() { return {"key", "size", "last_modified", "body"}; }

void write_object_row(RowWriter& row, std::string_view key, std::int64_t size, std::int64_t modified_micros,
                      const std::optional<std::string>& body) {
    row.put_string(kKey, key);
    row.put_i64(kSize, size);
    row.put_timestamptz(kLastModified, cell::Timestamptz{modified_micros});
    // A scan that does not read bodies leaves the body position unwritten.
    if (body) row.put_string(kBody, *body);
}

std::string key_of(const std::optional<Cell>& cell, const char* what) {
    if (!cell) throw ObjectError(state::kNotNullViolation, std::string(what) + " must not be NULL");
    const auto* text = cell->get_if<std::string>();
    if (text == nullptr) throw ObjectError(state::kFeatureNotSupported, std::string(what) + " must be text");
    // Called for its checks of the text as a key; what it returns is not kept.
    key_components(*text);
    return *text;
}

std::string body_of(const std::optional<Cell>& cell) {
    if (!cell) throw ObjectError(state::kNotNullViolation, "body must not be NULL");
    if (const auto* text = cell->get_if<std::string>()) return *text;
    const auto* bytes = cell->get_if<cell::Bytea>();
    if (bytes == nullptr) throw ObjectError(state::kFeatureNotSupported, "body must be bytea or text");
    // The bytea may be toasted or compressed; detoasting yields the plain bytes, which are copied
    // into the returned string.
    const pg::Detoasted plain = pg::Detoasted::packed(PointerGetDatum(bytes->ptr));
    return std::string(plain.payload());
}

const std::optional<Cell>& updated_body(const Row& row, std::string_view stored) {
    const std::optional<Cell>* body = nullptr;
    // Every changed column must be body; if body appears more than once, the last cell is the one
    // returned.
    for (const auto& [col, cell] : row.iter()) {
        if (col != "body")
            throw ObjectError(state::kFeatureNotSupported, "only body can be changed by UPDATE",
                              "Column \"" + col + "\" follows from the stored " + std::string(stored) + ".");
        body = &cell;
    }
    if (body == nullptr)
        throw ObjectError(state::kFeatureNotSupported, "only body can be changed by UPDATE",
                          std::string("To rename an object, INSERT it under the new key and DELETE the old one."));
    return *body;
}

bool valid_in_server_encoding(const std::string& text) {
    // With noError true, pg_verifymbstr returns false for invalid bytes instead of raising an
    // error.
    return pg::guarded([](const char* data, int size) { return pg_verifymbstr(data, size, true); }, text.data(),
                       static_cast<int>(text.size()));
}

void check_for_interrupts() {
    if (INTERRUPTS_PENDING_CONDITION()) pg::guarded(ProcessInterrupts);
}

}  // namespace ostrel::objects
