// Sort extraction: the ordering a query wants from a foreign relation, as
// Sort records. Informational only: the scan path declares no ordering, so
// the server still sorts wherever the query needs it.
#pragma once

#include <optional>
#include <vector>

#include "core/interface.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"

extern "C" {
#include "access/attnum.h"
}

namespace ostrel {

// One Sort per usable key of the query's wanted ordering, in key order; keys
// that are volatile, not on this relation alone or not a (relabelled) column
// are left out silently and the keys after them still count.
// The result is built in `buffer`, emptied first: a caller with spare
// storage hands it in.
std::vector<Sort> extract_sorts(PlannerInfo* root, RelOptInfo* baserel, Oid baserel_id, std::vector<Sort> buffer = {});

// The Sort for `key` on column `attnum` of the table; nothing when the table
// has no column of that number (the whole row). `collate` is left absent.
std::optional<Sort> create_sort(const PathKey* key, AttrNumber attnum, Oid baserel_id);

}  // namespace ostrel
