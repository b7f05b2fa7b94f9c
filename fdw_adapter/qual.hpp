// Qualifier extraction: the restriction clauses of a foreign relation as
// Qual records that a wrapper can use. Advisory only: every clause stays in
// the plan and the server re-checks it on each returned row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/interface.hpp"
#include "fdw_adapter/catalog_cache.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"

namespace ostrel {

// One Qual per understood restriction clause, in restriction order. Clauses
// of other shapes get none, some with a warning. `baserel_id` is the foreign
// table's OID, for column names. The result is built in `buffer`, emptied
// first: a caller with spare storage hands it in.
std::vector<Qual> extract_quals(PlannerInfo* root, RelOptInfo* baserel, Oid baserel_id, std::vector<Qual> buffer = {});

// The operand a condition on a query parameter holds (as an I64 cell) until
// the scan starts with the parameter's value.
inline constexpr std::int64_t kParamPlaceholder = 0;

// The operator's name and commutator (the backend's cached catalog entry);
// an operator the catalog does not know is an InternalFailure "cache lookup
// operator <oid> failed".
CatalogOperator get_operator(Oid operator_id);

// The non-null elements of an array constant of a supported array type, as
// cells in storage order (all dimensions flattened); nothing for a null
// value or any other array type.
std::optional<std::vector<Cell>> form_array_from_datum(Datum value, bool is_null, Oid array_type);

}  // namespace ostrel
