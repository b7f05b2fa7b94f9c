// Reporting helpers shared by every callback: trace lines, warnings and
// errors that carry the detail "Dizuvori" and the reporting code's location.
#pragma once

#include <string>

#include "core/error.hpp"

namespace ostrel {

inline constexpr const char* kReportDetail = "Dizuvori";

// Raises an AdapterError at ERROR; the callback frame reports it.
[[noreturn]] void report_error(int32_t sqlstate, std::string message,
                               SourceLocation location = SourceLocation::current());

// Reports a message below ERROR at once (the server decides whether it is
// logged or sent) and returns.
void report(int elevel, int32_t sqlstate, const char* message, const char* detail,
            SourceLocation location = SourceLocation::current());

// Reports a WARNING (SQLSTATE 01000, detail "Dizuvori") and returns.
void report_warning(const std::string& message, SourceLocation location = SourceLocation::current());

// Reports "---> " + the callback's name at DEBUG2 and returns. Nothing is
// built when DEBUG2 is neither logged nor sent to the client.
void trace(const char* callback_name, SourceLocation location = SourceLocation::current());

}  // namespace ostrel

// Server-facing helpers of the adapter (need the server headers).
#include <vector>

#include "core/interface.hpp"
#include "pg.hpp"

namespace ostrel {

// The row of a slot: every non-dropped attribute under its name, with its cell
// (no cell for NULL and for types without a cell form).
Row tuple_table_slot_to_row(TupleTableSlot* slot);

// tuple_table_slot_to_row for a stream of slots of one layout, as a
// modification converts them. What depends on the layout alone (which
// attributes, their names and types, the row's two sequences) is made when
// the first slot of a tuple descriptor arrives; each slot then costs the
// conversion of its values, written into the same row.
class SlotRowConverter {
public:
    // The slot's row, equal to tuple_table_slot_to_row(slot). Valid until
    // the next call; its byte strings may point into the slot's values.
    const Row& convert(TupleTableSlot* slot);

private:
    struct Attribute {
        int index;     // 0-based position in the slot
        Oid type_oid;
    };
    void prepare(TupleDesc desc);

    TupleDesc desc_ = nullptr;
    int natts_ = -1;
    std::vector<Attribute> attributes_;  // the non-dropped ones, in order
    Row row_;
};

// The attribute's name as text; an InternalFailure when it is not UTF-8.
std::string attribute_name(const FormData_pg_attribute& attribute);

}  // namespace ostrel
