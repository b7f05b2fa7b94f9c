// Sort extraction from the planner's wanted ordering (query_pathkeys).
#include "fdw_adapter/sort.hpp"

#include "fdw_adapter/catalog_cache.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/target_columns.hpp"

extern "C" {
#include "access/cmptype.h"
#include "nodes/pathnodes.h"
#include "nodes/primnodes.h"
#include "utils/lsyscache.h"
}

namespace ostrel {

namespace {

// The first member of the key's class that belongs to exactly this relation.
// bms_equal only compares words; it cannot raise.
const EquivalenceMember* member_of_relation(const EquivalenceClass* eclass, const RelOptInfo* baserel) {
    // Requires the member's relids to equal this relation's exactly, so a member that also
    // involves another relation is passed over and the next one is tried.
    for (const EquivalenceMember* member : pg::list_of<const EquivalenceMember>(eclass->ec_members))
        if (bms_equal(member->em_relids, baserel->relids)) return member;
    return nullptr;
}

// Guarded: the name comes from the catalog.
std::optional<std::string> collation_name(Oid collation) {
    char* name = pg::guarded(get_collation_name, collation);
    // A null name leaves the Sort's collation absent instead of failing the planning.
    if (name == nullptr) return std::nullopt;
    return pg::take_text(name, "collation name");
}

std::optional<Sort> sort_from_key(const PathKey* key, const RelOptInfo* baserel, Oid baserel_id) {
    const EquivalenceClass* eclass = key->pk_eclass;
    // A key whose class holds a volatile expression yields no Sort; the caller then moves on to
    // the next key.
    if (eclass->ec_has_volatile) return std::nullopt;
    const EquivalenceMember* member = member_of_relation(eclass, baserel);
    if (member == nullptr || member->em_expr == nullptr) return std::nullopt;
    const Node* expr = reinterpret_cast<const Node*>(member->em_expr);
    // A plain column carries no collation of its own, so `collate` stays absent.
    if (IsA(expr, Var)) return create_sort(key, reinterpret_cast<const Var*>(expr)->varattno, baserel_id);
    if (IsA(expr, RelabelType)) {
        const auto* relabel = reinterpret_cast<const RelabelType*>(expr);
        const Node* arg = reinterpret_cast<const Node*>(relabel->arg);
        if (arg == nullptr || !IsA(arg, Var)) return std::nullopt;
        std::optional<Sort> sort = create_sort(key, reinterpret_cast<const Var*>(arg)->varattno, baserel_id);
        // The relabelling's result collation becomes the Sort's collation, and it stays absent
        // when the name cannot be read.
        if (sort) sort->collate = collation_name(relabel->resultcollid);
        return sort;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Sort> create_sort(const PathKey* key, AttrNumber attnum, Oid baserel_id) {
    const CatalogAttribute* attribute = catalog_attribute(baserel_id, attnum);
    // Also the case for attnum 0, the whole-row reference, which has no catalog column.
    if (attribute == nullptr) return std::nullopt;
    std::optional<Sort> sort(std::in_place);
    sort->field = attribute->name;
    sort->field_no = widen_attribute_number(attnum);
    // Only COMPARE_GT counts as descending; any other comparison type gives an ascending Sort.
    sort->reversed = key->pk_cmptype == COMPARE_GT;
    sort->nulls_first = key->pk_nulls_first;
    return sort;
}

std::vector<Sort> extract_sorts(PlannerInfo* root, RelOptInfo* baserel, Oid baserel_id, std::vector<Sort> buffer) {
    const auto keys = pg::list_of<const PathKey>(root->query_pathkeys);
    std::vector<Sort> sorts = std::move(buffer);
    // Clearing keeps the handed-in capacity, so the reserve below allocates only when the buffer
    // is too small.
    sorts.clear();
    sorts.reserve(keys.size());
    for (const PathKey* key : keys)
        if (std::optional<Sort> sort = sort_from_key(key, baserel, baserel_id)) sorts.push_back(std::move(*sort));
    return sorts;
}

}  // namespace ostrel
