// The scope facts a wrapper needs to skip rows or stop early soundly, read
// from the planner's view of a relation.
#pragma once

#include <vector>

#include "core/interface.hpp"
#include "fdw_adapter/pg/declarations.hpp"

namespace ostrel {

// The ScanScope of a relation being planned, given the quals and sort keys
// extracted from it and whether the target-column analysis met a whole-row
// reference (interface.hpp says what each fact means).
ScanScope analyse_scan_scope(PlannerInfo* root, RelOptInfo* baserel, const std::vector<Qual>& quals,
                             const std::vector<Sort>& sorts, bool whole_row);

}  // namespace ostrel
