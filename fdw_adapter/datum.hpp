// Conversion of server values (datum, null flag, type OID) into cells, and
// of a slot's values into a row.
#pragma once

#include <optional>
#include <vector>

#include "core/interface.hpp"
#include "fdw_adapter/pg/declarations.hpp"
#include "fdw_adapter/pg/memory.hpp"

namespace ostrel {

// Whether values of the type convert into a cell: the 23 supported types
// and varchar, which converts as text.
bool has_cell_form(Oid type_oid);

// The element type of an array type whose values the adapter reads element
// by element: the array types with a cell form, and a few more that only a
// condition's constant (`= ANY (...)`) is read as; InvalidOid for any other
// type.
Oid array_element_type(Oid array_type);

// The type whose cell form a value of `type_oid` takes: the type itself when
// it has one, else for a domain the type it is based on (its values are the
// base type's), else `type_oid` unchanged. Looks the type up in the catalog
// only when it has no cell form itself.
Oid cell_type_of(Oid type_oid);

// The cell for a value of a type with a cell form; no cell for NULL and
// for every other type. Text must follow the server-encoding rule and a
// timestamptz must be in range, else an InternalFailure is raised.
std::optional<Cell> cell_from_datum(Datum value, bool is_null, Oid type_oid);

// Sets `cell` to cell_from_datum(value, is_null, type_oid). A text value
// goes into the string `cell` already holds, reusing its storage, so that a
// row buffer converted again for every row allocates nothing for its text.
void assign_cell_from_datum(std::optional<Cell>& cell, Datum value, bool is_null, Oid type_oid);

// The elements of an array value (detoasted, all dimensions flattened in
// storage order), allocated in the current memory context and freed with
// this object. `elem_type` must be one of the element types the adapter
// converts.
struct ArrayElements {
    pg::Chunk<Datum[]> values;
    pg::Chunk<bool[]> nulls;
    int count = 0;
};
ArrayElements deconstruct_array_elements(Datum array, Oid elem_type);

// The row of a slot (every non-dropped attribute under its name, with its
// cell; no cell for NULL and for types without a cell form) for a stream of
// slots of one layout, as a
// modification converts them. What depends on the layout alone (which
// attributes, their names and types, the row's two sequences) is made when
// the first slot of a tuple descriptor arrives; each slot then costs the
// conversion of its values, written into the same row.
class SlotRowConverter {
public:
    // The slot's row. Valid until
    // the next call; its byte strings may point into the slot's values.
    const Row& convert(TupleTableSlot* slot);

private:
    struct Attribute {
        int index;  // 0-based position in the slot
        Oid type_oid;
    };
    void prepare(TupleDesc desc);

    TupleDesc desc_ = nullptr;
    int natts_ = -1;
    std::vector<Attribute> attributes_;  // the non-dropped ones, in order
    Row row_;
};

}  // namespace ostrel
