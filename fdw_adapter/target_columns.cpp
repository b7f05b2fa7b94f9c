// Target-column extraction: which columns of the foreign table a query reads.
#include "target_columns.hpp"

#include <cstring>

#include "guard.hpp"
#include "utils.hpp"

namespace ostrel {

std::optional<std::string> catalog_attribute_name(Oid relid, AttrNumber attnum, bool missing_ok) {
    char* name = pg::guarded(get_attname, relid, attnum, missing_ok);
    if (name == nullptr) return std::nullopt;
    std::string text(name, std::strlen(name));
    pg::guarded(pfree, static_cast<void*>(name));
    if (!is_valid_utf8(text)) throw InternalFailure("column name is not a valid UTF-8 string");
    return text;
}

namespace {

// What the target list needs of one attribute, read from one catalog entry.
struct CatalogAttribute {
    std::string name;
    char generated = '\0';
    Oid type_oid = InvalidOid;
};

// The attribute's entry, or none when the relation has no such attribute;
// one cache look-up instead of one per field. A name that is not UTF-8 is
// an InternalFailure.
std::optional<CatalogAttribute> catalog_attribute(Oid relid, AttrNumber attnum) {
    HeapTuple tuple = pg::guarded(SearchSysCache2, static_cast<int>(ATTNUM), ObjectIdGetDatum(relid),
                                  Int16GetDatum(attnum));
    if (!HeapTupleIsValid(tuple)) return std::nullopt;
    const auto* row = reinterpret_cast<const FormData_pg_attribute*>(GETSTRUCT(tuple));
    const char* name = NameStr(row->attname);
    // Copied out first: the cache entry must be released whatever follows.
    CatalogAttribute attribute{std::string(name, strnlen(name, NAMEDATALEN)), row->attgenerated, row->atttypid};
    pg::guarded(ReleaseSysCache, tuple);
    if (!is_valid_utf8(attribute.name)) throw InternalFailure("column name is not a valid UTF-8 string");
    return attribute;
}

// Adds the references of `expr` to columns of the relation `relid` (its
// range-table index) to `refs`, keeping the first of equal references where
// it is: the result lists columns in order of first appearance. Aggregates
// and placeholders are looked into, not returned. A placeholder of a LATERAL
// sub-select can also refer to columns of the outer relations: those are no
// columns of this table and stay out.
List* union_column_refs(List* refs, Node* expr, Index relid) {
    List* vars = pg::guarded(pull_var_clause, expr, PVC_RECURSE_AGGREGATES | PVC_RECURSE_PLACEHOLDERS);
    const int count = list_length(vars);
    for (int i = 0; i < count; ++i) {
        auto* var = static_cast<Var*>(pg::guarded(list_nth, static_cast<const List*>(vars), i));
        if (!IsA(var, Var) || static_cast<Index>(var->varno) != relid || var->varlevelsup != 0) continue;
        refs = pg::guarded(list_append_unique, refs, static_cast<void*>(var));
    }
    return refs;
}

}  // namespace

std::vector<Column> extract_target_columns(PlannerInfo* root, RelOptInfo* baserel) {
    List* refs = NIL;
    const int output_count = list_length(baserel->reltarget->exprs);
    for (int i = 0; i < output_count; ++i)
        refs = union_column_refs(refs, static_cast<Node*>(pg::guarded(list_nth, baserel->reltarget->exprs, i)),
                                 baserel->relid);
    const int restriction_count = list_length(baserel->baserestrictinfo);
    for (int i = 0; i < restriction_count; ++i) {
        auto* restriction = static_cast<RestrictInfo*>(pg::guarded(list_nth, baserel->baserestrictinfo, i));
        refs = union_column_refs(refs, reinterpret_cast<Node*>(restriction->clause), baserel->relid);
    }

    std::vector<Column> columns;
    const int ref_count = list_length(refs);
    columns.reserve(ref_count);
    for (int i = 0; i < ref_count; ++i) {
        auto* var = static_cast<Var*>(pg::guarded(list_nth, refs, i));
        const Index varno = static_cast<Index>(var->varno);
        RangeTblEntry* entry = pg::guarded([root, varno] { return planner_rt_fetch(varno, root); });
        const Oid relid = entry->relid;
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
