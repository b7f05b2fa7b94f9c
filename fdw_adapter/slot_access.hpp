// Slot routines that mirror the server's inline functions of the same names,
// so the adapter does not depend on header-only code.
#pragma once

#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"

namespace ostrel {

// Attribute `attnum` (1-based) of the slot; an attnum below 1 is an
// InternalFailure.
Datum slot_getattr(TupleTableSlot* slot, int attnum, bool* is_null);

// Makes the slot's first `attnum` values valid, as the server's
// slot_getsomeattrs does.
void deform_slot(TupleTableSlot* slot, int attnum);

// Clears the slot with its type's own clear operation, when it has one.
void exec_clear_tuple(TupleTableSlot* slot);

}  // namespace ostrel
