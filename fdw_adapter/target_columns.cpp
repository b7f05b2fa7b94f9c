// Target-column extraction: which columns of the foreign table a query reads.
#include "fdw_adapter/target_columns.hpp"

#include <vector>

#include "fdw_adapter/catalog_cache.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"
#include "fdw_adapter/report.hpp"

extern "C" {
#include "nodes/pathnodes.h"
#include "nodes/primnodes.h"
#include "optimizer/optimizer.h"
#include "parser/parsetree.h"
#include "utils/lsyscache.h"
}

namespace ostrel {

void raise_missing_attribute(Oid relid, AttrNumber attnum) {
    pg::guarded(get_attname, relid, attnum, false);
    throw InternalFailure("attribute " + std::to_string(attnum) + " of relation " + std::to_string(relid) +
                          " not found");
}

namespace {

// The column references found so far, in order of first appearance.
using ColumnRefs = std::vector<Var*>;

// The storage of the references, handed from one planning to the next so
// that collecting them allocates nothing. A call takes it and gives it back
// when done: a call nested in another (were a server call to plan a scan)
// would simply start with none.
ColumnRefs spare_column_refs;

// Whether two column references are equal as the server's node equality
// (which list_append_unique uses) says: the fields it compares, the nulling
// relations through the server when either has any. Position and
// syntactic-origin fields are not compared, there as here.
bool equal_refs(const Var* a, const Var* b) {
    if (a->varattno != b->varattno || a->varno != b->varno || a->vartype != b->vartype ||
        a->vartypmod != b->vartypmod || a->varcollid != b->varcollid || a->varlevelsup != b->varlevelsup ||
        a->varreturningtype != b->varreturningtype)
        return false;
    if (a->varnullingrels == nullptr && b->varnullingrels == nullptr) return true;
    return pg::guarded(equal, static_cast<const void*>(a), static_cast<const void*>(b));
}

// Adds `var` unless an equal reference is already there.
void add_unique(ColumnRefs& refs, Var* var) {
    for (const Var* seen : refs)
        if (equal_refs(seen, var)) return;
    refs.push_back(var);
}

// A reference to a column of the relation `relid` (its range-table index) at
// this query level; others (outer relations, outer query levels) stay out.
void add_if_own(ColumnRefs& refs, Var* var, Index relid) {
    if (static_cast<Index>(var->varno) != relid || var->varlevelsup != 0) return;
    add_unique(refs, var);
}

// Below this depth the walk leaves an expression to pull_var_clause, which
// checks the stack itself.
constexpr int kMaxOwnWalkDepth = 16;

// Adds the references of `expr` to columns of the relation `relid` to
// `refs`, keeping the first of equal references where it is: the result
// lists columns in order of first appearance. Column references, constants,
// parameters, relabelings and operator calls (the usual output columns and
// conditions) are walked here, in the order the server's expression walker
// visits them; any other expression goes to pull_var_clause, which looks
// into aggregates and placeholders rather than returning them. A placeholder
// of a LATERAL sub-select can also refer to columns of the outer relations:
// those are no columns of this table and stay out.
void collect_column_refs(ColumnRefs& refs, Node* expr, Index relid, int depth = 0) {
    if (expr == nullptr) return;
    if (depth < kMaxOwnWalkDepth) {
        switch (nodeTag(expr)) {
            case T_Var: add_if_own(refs, reinterpret_cast<Var*>(expr), relid); return;
            case T_Const:
            case T_Param: return;
            case T_RelabelType:
                collect_column_refs(refs, reinterpret_cast<Node*>(reinterpret_cast<RelabelType*>(expr)->arg), relid,
                                    depth + 1);
                return;
            case T_OpExpr:
                for (Node* arg : pg::list_of<Node>(reinterpret_cast<OpExpr*>(expr)->args))
                    collect_column_refs(refs, arg, relid, depth + 1);
                return;
            default: break;
        }
    }
    List* vars = pg::guarded(pull_var_clause, expr, PVC_RECURSE_AGGREGATES | PVC_RECURSE_PLACEHOLDERS);
    for (Var* var : pg::list_of<Var>(vars))
        if (IsA(var, Var)) add_if_own(refs, var, relid);
}

}  // namespace

std::vector<Column> extract_target_columns(PlannerInfo* root, RelOptInfo* baserel, std::vector<Column> buffer,
                                           bool* whole_row) {
    ColumnRefs refs = std::move(spare_column_refs);
    refs.clear();
    for (Node* expr : pg::list_of<Node>(baserel->reltarget->exprs)) collect_column_refs(refs, expr, baserel->relid);
    for (RestrictInfo* restriction : pg::list_of<RestrictInfo>(baserel->baserestrictinfo))
        collect_column_refs(refs, reinterpret_cast<Node*>(restriction->clause), baserel->relid);

    std::vector<Column> columns = std::move(buffer);
    columns.clear();
    columns.reserve(refs.size());
    if (whole_row != nullptr) *whole_row = false;
    for (Var* var : refs) {
        if (var->varattno == InvalidAttrNumber && whole_row != nullptr) *whole_row = true;
        // An array or list element read; nothing to guard.
        const Oid relid = planner_rt_fetch(var->varno, root)->relid;
        const AttrNumber attnum = var->varattno;
        const CatalogAttribute* attribute = catalog_attribute(relid, attnum);
        if (attribute == nullptr) continue;  // the whole row: no column of its own
        if (attribute->generated != '\0') {
            report_warning("generated column is not supported");
            continue;
        }
        Column& column = columns.emplace_back();
        column.name = attribute->name;
        column.num = widen_attribute_number(attnum);
        column.type_oid = attribute->type_oid;
    }
    spare_column_refs = std::move(refs);
    return columns;
}

}  // namespace ostrel
