// The columns of a foreign table that a query needs (output columns first,
// then the columns only its conditions use), and the catalog name lookup
// that every part of the query analysis shares.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/interface.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"

extern "C" {
#include "access/attnum.h"
}

namespace ostrel {

// Every column the relation's output and restrictions reference, each once,
// in order of first appearance. Whole-row references are left out silently,
// generated columns with a warning; system columns stay. The result is
// built in `buffer`, emptied first: a caller with spare storage hands it in.
// When `whole_row` is given, it is set to whether a whole-row reference of
// the relation was among them (the copy of the row that the server adds for
// UPDATE, row triggers and re-checks included).
std::vector<Column> extract_target_columns(PlannerInfo* root, RelOptInfo* baserel, std::vector<Column> buffer = {},
                                           bool* whole_row = nullptr);

// Raises the error for an attribute that must exist and does not: the
// server's own (get_attname's), else an InternalFailure. (Names of existing
// attributes come from catalog_attribute; an attribute of a tuple descriptor
// at hand is named by pg::attribute_name.)
[[noreturn]] void raise_missing_attribute(Oid relid, AttrNumber attnum);

// An attribute number widened with its sign into an unsigned machine word,
// so that system columns (negative numbers) wrap around.
inline std::size_t widen_attribute_number(AttrNumber attnum) {
    return static_cast<std::size_t>(static_cast<std::int64_t>(attnum));
}

}  // namespace ostrel
