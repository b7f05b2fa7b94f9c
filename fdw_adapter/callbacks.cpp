// The adapter's callback table.
#include "callbacks.hpp"

namespace ostrel {

void fill_fdw_routine(FdwRoutine& routine) {
    (void)routine;
}

}  // namespace ostrel
