// What a scan hands back to the server: the scope facts a wrapper needs to
// skip rows or stop early soundly, and the rows a wrapper returns stored in
// the scan's slot.
#pragma once

#include <vector>

#include "core/interface.hpp"
#include "pg.hpp"

namespace ostrel {

// The ScanScope of a relation being planned, given the quals and sort keys
// extracted from it (interface.hpp says what each fact means).
ScanScope analyse_scan_scope(PlannerInfo* root, RelOptInfo* baserel, const std::vector<Qual>& quals,
                             const std::vector<Sort>& sorts);

// Stores `row` in `slot` as a virtual tuple: each non-dropped attribute gets
// the cell of the same name converted to the attribute's type, or NULL when
// the row has no cell for it. Values are allocated in the current memory
// context (the executor's per-tuple memory during a fetch). A cell that the
// attribute's type cannot hold is an error (HV004); text that is not valid in
// the server encoding is the server's error.
void store_row_in_slot(const Row& row, TupleTableSlot* slot);

}  // namespace ostrel
