// What the object backends share on the server side: the checks of a
// table's column types, an object as a row, the cells of a row as a key and
// a body, keys valid in the server encoding, and the interrupt check of long
// operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interface.hpp"

namespace ostrel::objects {

// The largest body a bytea value can hold.
std::uint64_t max_body_bytes() noexcept;

// Refuses (HV004) a column whose type a scan could not store the object's
// value in, or a modification not read as the cell it needs. `table` names
// the kind of table in the message ("a filesystem table").
void check_column_types(const std::vector<Column>& columns, std::string_view table);

// The cell of column `name`, if the row names it.
const std::optional<Cell>* find_cell(const Row& row, std::string_view name);

// The columns of an object row, in the positions write_object_row writes.
std::vector<std::string> object_row_columns();
enum ObjectColumn : std::size_t { kKey, kSize, kLastModified, kBody };

// One object as a row: its key, size and modification time (microseconds
// of the server's epoch), and its body when the scan reads bodies.
void write_object_row(RowWriter& row, std::string_view key, std::int64_t size, std::int64_t modified_micros,
                      const std::optional<std::string>& body);

// A key cell of a modification: text that is a valid key.
std::string key_of(const std::optional<Cell>& cell, const char* what);

// The bytes of a body cell: a bytea (detoasted here) or text.
std::string body_of(const std::optional<Cell>& cell);

// The changed body of an UPDATE's row, which may change nothing else (the
// other columns follow from the `stored` thing: "file", "object").
const std::optional<Cell>& updated_body(const Row& row, std::string_view stored);

bool valid_in_server_encoding(const std::string& text);

// Handles a pending cancel, timeout or termination as the server's
// CHECK_FOR_INTERRUPTS does, its error coming back through the guard. One
// flag test when nothing is pending.
void check_for_interrupts();

}  // namespace ostrel::objects
