// The adapter's callback table: which FdwRoutine slots the wrapper fills.
#pragma once

#include "fdw_adapter/pg/declarations.hpp"

namespace ostrel {

// Sets the adapter's callbacks in a zero-filled routine; every other slot
// stays NULL so the server's defaults apply.
void fill_fdw_routine(FdwRoutine& routine);

}  // namespace ostrel
