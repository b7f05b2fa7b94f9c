// Target-column extraction: which columns of the foreign table a query reads.
#include "target_columns.hpp"

#include "catalog_cache.hpp"
#include "pg/list.hpp"
#include "report.hpp"

namespace ostrel {

std::optional<std::string> catalog_attribute_name(Oid relid, AttrNumber attnum, bool missing_ok) {
    std::optional<CatalogAttribute> attribute = catalog_attribute(relid, attnum);
    if (attribute) return std::move(attribute->name);
    // The server's own error for an attribute that must exist.
    if (!missing_ok) {
        pg::guarded(get_attname, relid, attnum, false);
        throw InternalFailure("attribute " + std::to_string(attnum) + " of relation " + std::to_string(relid) +
                              " not found");
    }
    return std::nullopt;
}

namespace {

// Adds the references of `expr` to columns of the relation `relid` (its
// range-table index) to `refs`, keeping the first of equal references where
// it is: the result lists columns in order of first appearance. Aggregates
// and placeholders are looked into, not returned. A placeholder of a LATERAL
// sub-select can also refer to columns of the outer relations: those are no
// columns of this table and stay out.
List* union_column_refs(List* refs, Node* expr, Index relid) {
    List* vars = pg::guarded(pull_var_clause, expr, PVC_RECURSE_AGGREGATES | PVC_RECURSE_PLACEHOLDERS);
    for (Var* var : pg::list_of<Var>(vars)) {
        if (!IsA(var, Var) || static_cast<Index>(var->varno) != relid || var->varlevelsup != 0) continue;
        refs = pg::append_unique(refs, var);
    }
    return refs;
}

}  // namespace

std::vector<Column> extract_target_columns(PlannerInfo* root, RelOptInfo* baserel) {
    List* refs = NIL;
    for (Node* expr : pg::list_of<Node>(baserel->reltarget->exprs))
        refs = union_column_refs(refs, expr, baserel->relid);
    for (RestrictInfo* restriction : pg::list_of<RestrictInfo>(baserel->baserestrictinfo))
        refs = union_column_refs(refs, reinterpret_cast<Node*>(restriction->clause), baserel->relid);

    const auto vars = pg::list_of<Var>(refs);
    std::vector<Column> columns;
    columns.reserve(vars.size());
    for (Var* var : vars) {
        // An array or list element read; nothing to guard.
        const Oid relid = planner_rt_fetch(var->varno, root)->relid;
        const AttrNumber attnum = var->varattno;
        std::optional<CatalogAttribute> attribute = catalog_attribute(relid, attnum);
        if (!attribute) continue;  // the whole row: no column of its own
        if (attribute->generated != '\0') {
            report_warning("generated column is not supported");
            continue;
        }
        columns.push_back(Column{std::move(attribute->name), widen_attribute_number(attnum), attribute->type_oid});
    }
    return columns;
}

}  // namespace ostrel
