// Conversion of server values (datum, null flag, type OID) into cells.
#pragma once

#include <optional>

#include "core/interface.hpp"
#include "pg.hpp"

namespace ostrel {

// The cell for a value of one of the 23 supported types; no cell for NULL and
// for every other type. Text must follow the server-encoding rule and a
// timestamptz must be in range, else an InternalFailure is raised.
std::optional<Cell> cell_from_datum(Datum value, bool is_null, Oid type_oid);

// Sets `cell` to cell_from_datum(value, is_null, type_oid). A text value
// goes into the string `cell` already holds, reusing its storage, so that a
// row buffer converted again for every row allocates nothing for its text.
void assign_cell_from_datum(std::optional<Cell>& cell, Datum value, bool is_null, Oid type_oid);

}  // namespace ostrel

namespace ostrel {

// The elements of an array value (detoasted, all dimensions flattened in
// storage order), allocated in the current memory context. `elem_type` must
// be one of the element types the adapter converts.
struct ArrayElements {
    Datum* values = nullptr;
    bool* nulls = nullptr;
    int count = 0;
};
ArrayElements deconstruct_array_elements(Datum array, Oid elem_type);

}  // namespace ostrel
