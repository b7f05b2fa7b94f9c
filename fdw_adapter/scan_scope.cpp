// Scope facts for wrappers that skip rows or stop early.
#include "fdw_adapter/scan_scope.hpp"

#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"

extern "C" {
#include "catalog/pg_collation.h"
#include "nodes/bitmapset.h"
#include "nodes/nodeFuncs.h"
#include "nodes/pathnodes.h"
#include "utils/pg_locale.h"
}

namespace ostrel {

namespace {

struct CollationFacts {
    bool deterministic = true;
    bool byte_order = true;
};

CollationFacts facts_of(pg_locale_t locale) {
    return {locale->deterministic, locale->collate_is_c && locale->deterministic};
}

// The database's default collation is fixed for the life of a backend: its
// facts are read at the first planning that needs them.
std::optional<CollationFacts> default_collation_facts;

// What a collation says about comparing text. "C" compares bytes; the
// default collation is answered from the server's own records without a
// look-up that could fail; any other collation may have to be loaded.
CollationFacts collation_facts(Oid collation) {
    if (collation == C_COLLATION_OID) return {};
    if (collation == DEFAULT_COLLATION_OID) {
        if (!default_collation_facts) default_collation_facts = facts_of(pg_newlocale_from_collation(collation));
        return *default_collation_facts;
    }
    return facts_of(pg::guarded(pg_newlocale_from_collation, collation));
}

void add_collation(CollationFacts& facts, Oid collation) {
    if (!OidIsValid(collation)) return;
    const CollationFacts added = collation_facts(collation);
    facts.deterministic = facts.deterministic && added.deterministic;
    facts.byte_order = facts.byte_order && added.byte_order;
}

bool query_keeps_rows(const Query* query) {
    return query->commandType == CMD_SELECT && query->groupClause == NIL && query->groupingSets == NIL &&
           !query->hasAggs && query->havingQual == nullptr && !query->hasWindowFuncs && query->distinctClause == NIL &&
           !query->hasTargetSRFs && query->setOperations == nullptr;
}

}  // namespace

ScanScope analyse_scan_scope(PlannerInfo* root, RelOptInfo* baserel, const std::vector<Qual>& quals,
                             const std::vector<Sort>& sorts, bool whole_row) {
    ScanScope scope;
    // A child of an inheritance or UNION ALL append counts as the one
    // relation too: no child ever needs to return more than the limit's rows.
    scope.limit_is_local = query_keeps_rows(root->parse) &&
                           bms_membership(root->all_baserels) == BMS_SINGLETON;  // counts bits; cannot raise

    const int clause_count = list_length(baserel->baserestrictinfo);
    scope.all_clauses_pushed = static_cast<std::size_t>(clause_count) == quals.size();
    CollationFacts clauses;
    for (const RestrictInfo* info : pg::list_of<const RestrictInfo>(baserel->baserestrictinfo)) {
        // Reads a field by node type, InvalidOid for other nodes: it cannot raise.
        add_collation(clauses, exprInputCollation(reinterpret_cast<const Node*>(info->clause)));
    }
    scope.quals_deterministic = clauses.deterministic;
    scope.quals_byte_order = clauses.byte_order;

    const int key_count = list_length(root->query_pathkeys);
    CollationFacts keys;
    for (const PathKey* key : pg::list_of<const PathKey>(root->query_pathkeys))
        add_collation(keys, key->pk_eclass->ec_collation);
    scope.sorts_byte_order = keys.byte_order && static_cast<std::size_t>(key_count) == sorts.size() &&
                             list_length(root->parse->sortClause) == key_count;
    scope.whole_row = whole_row;
    const CmdType command = root->parse->commandType;
    scope.rows_modified = (command == CMD_UPDATE || command == CMD_DELETE || command == CMD_MERGE) &&
                          bms_is_member(static_cast<int>(baserel->relid), root->all_result_relids);  // cannot raise
    return scope;
}

}  // namespace ostrel
