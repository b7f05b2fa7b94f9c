// Sort extraction from the planner's wanted ordering (query_pathkeys).
#include "sort.hpp"

#include <cstring>

#include "guard.hpp"
#include "target_columns.hpp"

namespace ostrel {

namespace {

// The first member of the key's class that belongs to exactly this relation.
const EquivalenceMember* member_of_relation(const EquivalenceClass* eclass, const RelOptInfo* baserel) {
    const int count = list_length(eclass->ec_members);
    for (int i = 0; i < count; ++i) {
        auto* member = static_cast<const EquivalenceMember*>(
            list_nth(static_cast<const List*>(eclass->ec_members), i));
        if (pg::guarded(bms_equal, static_cast<const Bitmapset*>(member->em_relids),
                        static_cast<const Bitmapset*>(baserel->relids)))
            return member;
    }
    return nullptr;
}

std::optional<std::string> collation_name(Oid collation) {
    char* name = pg::guarded(get_collation_name, collation);
    if (name == nullptr) return std::nullopt;
    std::string text(name, std::strlen(name));
    pg::guarded(pfree, static_cast<void*>(name));
    if (!is_valid_utf8(text)) throw InternalFailure("collation name is not a valid UTF-8 string");
    return text;
}

std::optional<Sort> sort_from_key(const PathKey* key, const RelOptInfo* baserel, Oid baserel_id) {
    const EquivalenceClass* eclass = key->pk_eclass;
    if (eclass->ec_has_volatile) return std::nullopt;
    const EquivalenceMember* member = member_of_relation(eclass, baserel);
    if (member == nullptr || member->em_expr == nullptr) return std::nullopt;
    const Node* expr = reinterpret_cast<const Node*>(member->em_expr);
    if (IsA(expr, Var)) return create_sort(key, reinterpret_cast<const Var*>(expr)->varattno, baserel_id);
    if (IsA(expr, RelabelType)) {
        const auto* relabel = reinterpret_cast<const RelabelType*>(expr);
        const Node* arg = reinterpret_cast<const Node*>(relabel->arg);
        if (arg == nullptr || !IsA(arg, Var)) return std::nullopt;
        std::optional<Sort> sort = create_sort(key, reinterpret_cast<const Var*>(arg)->varattno, baserel_id);
        if (sort) sort->collate = collation_name(relabel->resultcollid);
        return sort;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Sort> create_sort(const PathKey* key, AttrNumber attnum, Oid baserel_id) {
    std::optional<std::string> name = catalog_attribute_name(baserel_id, attnum, /*missing_ok=*/true);
    if (!name) return std::nullopt;
    Sort sort;
    sort.field = std::move(*name);
    sort.field_no = widen_attribute_number(attnum);
    sort.reversed = key->pk_cmptype == COMPARE_GT;
    sort.nulls_first = key->pk_nulls_first;
    return sort;
}

std::vector<Sort> extract_sorts(PlannerInfo* root, RelOptInfo* baserel, Oid baserel_id) {
    std::vector<Sort> sorts;
    const int count = list_length(root->query_pathkeys);
    sorts.reserve(count);
    for (int i = 0; i < count; ++i) {
        auto* key = static_cast<const PathKey*>(list_nth(static_cast<const List*>(root->query_pathkeys), i));
        if (std::optional<Sort> sort = sort_from_key(key, baserel, baserel_id)) sorts.push_back(std::move(*sort));
    }
    return sorts;
}

}  // namespace ostrel
