// Qualifier extraction: restriction clauses as Qual records, with the
// operator lookup and the array-constant conversion they need.
#include "fdw_adapter/qual.hpp"

#include "fdw_adapter/catalog_cache.hpp"
#include "fdw_adapter/datum.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/report.hpp"
#include "fdw_adapter/target_columns.hpp"

extern "C" {
#include "access/transam.h"
#include "catalog/pg_type.h"
#include "nodes/bitmapset.h"
#include "nodes/pathnodes.h"
#include "nodes/primnodes.h"
#include "optimizer/optimizer.h"
}

namespace ostrel {

CatalogOperator get_operator(Oid operator_id) { return catalog_operator(operator_id); }

std::optional<std::vector<Cell>> form_array_from_datum(Datum value, bool is_null, Oid array_type) {
    const Oid elem_type = array_element_type(array_type);
    if (elem_type == InvalidOid || is_null) return std::nullopt;
    const ArrayElements elements = deconstruct_array_elements(value, elem_type);
    std::vector<Cell> cells;
    cells.reserve(elements.count);
    for (int i = 0; i < elements.count; ++i) {
        if (elements.nulls[i]) continue;  // a NULL element cannot match anything
        if (std::optional<Cell> cell = cell_from_datum(elements.values[i], false, elem_type))
            cells.push_back(std::move(*cell));
    }
    return cells;
}

namespace {

// Operators created with the database have OIDs below this bound; no
// user's or extension's object can get one.
bool is_builtin_operator(Oid operator_id) { return operator_id < FirstGenbkiObjectId; }

// One level of a conversion that changes nothing about the column's value.
Node* unwrap_operand(Node* operand) {
    if (operand == nullptr) return nullptr;
    if (IsA(operand, RelabelType)) return reinterpret_cast<Node*>(reinterpret_cast<RelabelType*>(operand)->arg);
    if (IsA(operand, ArrayCoerceExpr)) return reinterpret_cast<Node*>(reinterpret_cast<ArrayCoerceExpr*>(operand)->arg);
    return operand;
}

// The planner's parameter number, widened with its sign like attribute numbers.
std::size_t widen_parameter_id(int paramid) { return static_cast<std::size_t>(static_cast<std::int64_t>(paramid)); }

Var* as_var(Node* node) { return node != nullptr && IsA(node, Var) ? reinterpret_cast<Var*>(node) : nullptr; }

// bms_is_member raises only for a negative member, which is ruled out first
// (the executor's special varnos are negative).
bool in_relation(const Var* var, const RelOptInfo* baserel) {
    return var->varno >= 0 && bms_is_member(var->varno, baserel->relids);
}

// A user column of this relation (not a system column, not the whole row).
bool is_own_column(const Var* var, const RelOptInfo* baserel) {
    return var->varattno >= 1 && in_relation(var, baserel);
}

bool is_own_bool_column(const Var* var, const RelOptInfo* baserel) {
    return var != nullptr && var->vartype == BOOLOID && is_own_column(var, baserel);
}

// The column's name as the catalog cache holds it. Read it before the next
// call into the server, which may empty the cache.
const std::string& column_name(Oid relid, const Var* var) {
    if (const CatalogAttribute* attribute = catalog_attribute(relid, var->varattno)) return attribute->name;
    raise_missing_attribute(relid, var->varattno);
}

// What a warning says about a clause that is left out: the kind of clause
// and the names of this table's columns it reads, never its constants (a
// constant can be a password, and the warning reaches the server log).
// Sub-expressions are listed by the server's walker, which checks the stack.
std::string clause_columns_text(Node* clause, RelOptInfo* baserel, Oid relid) {
    List* vars = pg::guarded(pull_var_clause, clause,
                             PVC_RECURSE_AGGREGATES | PVC_RECURSE_WINDOWFUNCS | PVC_RECURSE_PLACEHOLDERS);
    std::vector<std::string> names;
    for (Var* var : pg::list_of<Var>(vars)) {
        if (!IsA(var, Var) || !is_own_column(var, baserel)) continue;
        std::string name = column_name(relid, var);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    if (names.empty()) return "on no user column of the table";
    std::string text = names.size() == 1 ? "on column " : "on columns ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += '"' + names[i] + '"';
    }
    return text;
}

void warn_operator_clause(const char* prefix, const std::string& operator_name, Node* clause, RelOptInfo* baserel,
                          Oid relid) {
    report_warning(std::string(prefix) + "operator \"" + operator_name + "\" " +
                   clause_columns_text(clause, baserel, relid));
}

// The kind of a clause that is none of the recognised shapes, in SQL words.
const char* clause_kind(const Node* clause) {
    switch (nodeTag(clause)) {
        case T_BoolExpr:
            return reinterpret_cast<const BoolExpr*>(clause)->boolop == OR_EXPR ? "OR" : "boolean expression";
        case T_DistinctExpr: return "IS DISTINCT FROM";
        case T_NullIfExpr: return "NULLIF";
        case T_FuncExpr: return "function call";
        case T_SubPlan:
        case T_AlternativeSubPlan: return "sub-select";
        case T_Const: return "constant";
        case T_CaseExpr: return "CASE";
        case T_CoalesceExpr: return "COALESCE";
        case T_ScalarArrayOpExpr: return "ANY/ALL";
        case T_RowCompareExpr: return "row comparison";
        default: return "expression";
    }
}

void warn_unsupported_clause(Node* clause, RelOptInfo* baserel, Oid relid) {
    report_warning(std::string("unsupported qual: ") + clause_kind(clause) + " " +
                   clause_columns_text(clause, baserel, relid));
}

// The conditions found so far, in restriction order. Each is made where it
// is added, so that its operand is not moved through optionals and
// parameters on the way.
using Quals = std::vector<Qual>;

// WHERE flag
void bool_column_qual(Quals& quals, Var* var, RelOptInfo* baserel, Oid relid) {
    if (!is_own_bool_column(var, baserel)) return;
    quals.emplace_back(column_name(relid, var), "=", Cell(true)).builtin_operator = true;
}

// WHERE NOT flag; AND and OR are not described.
void not_qual(Quals& quals, BoolExpr* expr, RelOptInfo* baserel, Oid relid) {
    if (expr->boolop != NOT_EXPR || list_length(expr->args) != 1) return;
    Var* var = as_var(pg::list_of<Node>(expr->args)[0]);
    if (!is_own_bool_column(var, baserel)) return;
    quals.emplace_back(column_name(relid, var), "=", Cell(false)).builtin_operator = true;
}

// WHERE a IS [NOT] NULL
void null_test_qual(Quals& quals, NullTest* test, Oid relid) {
    Var* var = as_var(reinterpret_cast<Node*>(test->arg));
    if (var == nullptr || var->varattno < 1) return;
    quals
        .emplace_back(column_name(relid, var), test->nulltesttype == IS_NULL ? "is" : "is not",
                      Cell(std::string("null")))
        .builtin_operator = true;
}

// WHERE flag IS [NOT] TRUE / FALSE; UNKNOWN is not described.
void boolean_test_qual(Quals& quals, BooleanTest* test, Oid relid) {
    Var* var = as_var(reinterpret_cast<Node*>(test->arg));
    if (var == nullptr || var->varattno < 1) return;
    const char* operator_name = nullptr;
    bool operand = false;
    switch (test->booltesttype) {
        case IS_TRUE:
            operator_name = "is";
            operand = true;
            break;
        case IS_NOT_TRUE:
            operator_name = "is not";
            operand = true;
            break;
        case IS_FALSE:
            operator_name = "is";
            operand = false;
            break;
        case IS_NOT_FALSE:
            operator_name = "is not";
            operand = false;
            break;
        default: return;
    }
    quals.emplace_back(column_name(relid, var), operator_name, Cell(operand)).builtin_operator = true;
}

// column <op> constant or parameter; constant <op> column when the operator
// has a commutator.
void operator_qual(Quals& quals, OpExpr* expr, RelOptInfo* baserel, Oid relid) {
    if (list_length(expr->args) != 2) {
        report_warning("only support binary operator expression");
        return;
    }
    CatalogOperator op = get_operator(expr->opno);
    // The clause's own operator is what the server evaluates; a commutator
    // written in its place says the same only for operators of the server's.
    const bool builtin = is_builtin_operator(expr->opno);
    Node* left = unwrap_operand(pg::list_of<Node>(expr->args)[0]);
    Node* right = unwrap_operand(pg::list_of<Node>(expr->args)[1]);
    auto unsupported = [&] {
        // The clause's own operator, also after an exchange of operands.
        warn_operator_clause("unsupported operator expression in qual: ", get_operator(expr->opno).name,
                             reinterpret_cast<Node*>(expr), baserel, relid);
    };

    if (as_var(right) != nullptr && as_var(left) == nullptr) {
        if (op.commutator == InvalidOid) return unsupported();
        std::swap(left, right);
        op.name = get_operator(op.commutator).name;
    }
    Var* column = as_var(left);
    if (column == nullptr || !is_own_column(column, baserel)) return unsupported();

    if (right != nullptr && IsA(right, Param)) {
        const auto* param = reinterpret_cast<const ::Param*>(right);
        // Only a parameter supplied with the query has a value when the scan
        // starts; one computed during execution (sub-select results, outer
        // references) would leave the wrapper a placeholder it could mistake
        // for the operand, so such a condition is not described at all.
        if (param->paramkind != PARAM_EXTERN) return unsupported();
        quals
            .emplace_back(column_name(relid, column), std::move(op.name), Cell(kParamPlaceholder), false,
                          Param{widen_parameter_id(param->paramid), param->paramtype})
            .builtin_operator = builtin;
        return;
    }
    if (right != nullptr && IsA(right, Const)) {
        const auto* constant = reinterpret_cast<const Const*>(right);
        std::optional<Cell> cell = cell_from_datum(constant->constvalue, constant->constisnull, constant->consttype);
        if (!cell) return unsupported();
        quals.emplace_back(column_name(relid, column), std::move(op.name), std::move(*cell)).builtin_operator = builtin;
        return;
    }
    return unsupported();
}

// column <op> ANY / ALL (array constant)
void array_operator_qual(Quals& quals, ScalarArrayOpExpr* expr, RelOptInfo* baserel, Oid relid) {
    if (list_length(expr->args) != 2) return;
    CatalogOperator op = get_operator(expr->opno);
    Node* left = unwrap_operand(pg::list_of<Node>(expr->args)[0]);
    Node* right = unwrap_operand(pg::list_of<Node>(expr->args)[1]);
    auto unsupported = [&] {
        warn_operator_clause("only support const scalar array in qual: ", op.name, reinterpret_cast<Node*>(expr),
                             baserel, relid);
    };

    Var* column = as_var(left);
    if (column == nullptr || right == nullptr || !IsA(right, Const)) return unsupported();
    if (!is_own_column(column, baserel)) return unsupported();
    std::string field = column_name(relid, column);
    const auto* constant = reinterpret_cast<const Const*>(right);
    std::optional<std::vector<Cell>> cells =
        form_array_from_datum(constant->constvalue, constant->constisnull, constant->consttype);
    if (!cells) return unsupported();
    quals.emplace_back(std::move(field), std::move(op.name), Value(std::move(*cells)), expr->useOr).builtin_operator =
        is_builtin_operator(expr->opno);
}

void add_qual_of_clause(Quals& quals, Node* clause, RelOptInfo* baserel, Oid relid) {
    if (clause == nullptr) return;
    switch (nodeTag(clause)) {
        case T_Var: return bool_column_qual(quals, reinterpret_cast<Var*>(clause), baserel, relid);
        case T_BoolExpr: return not_qual(quals, reinterpret_cast<BoolExpr*>(clause), baserel, relid);
        case T_NullTest: return null_test_qual(quals, reinterpret_cast<NullTest*>(clause), relid);
        case T_BooleanTest: return boolean_test_qual(quals, reinterpret_cast<BooleanTest*>(clause), relid);
        case T_OpExpr: return operator_qual(quals, reinterpret_cast<OpExpr*>(clause), baserel, relid);
        case T_ScalarArrayOpExpr:
            return array_operator_qual(quals, reinterpret_cast<ScalarArrayOpExpr*>(clause), baserel, relid);
        default: return warn_unsupported_clause(clause, baserel, relid);
    }
}

}  // namespace

std::vector<Qual> extract_quals(PlannerInfo* /*root*/, RelOptInfo* baserel, Oid baserel_id, std::vector<Qual> buffer) {
    const auto restrictions = pg::list_of<RestrictInfo>(baserel->baserestrictinfo);
    std::vector<Qual> quals = std::move(buffer);
    quals.clear();
    quals.reserve(restrictions.size());
    for (RestrictInfo* restriction : restrictions)
        add_qual_of_clause(quals, reinterpret_cast<Node*>(restriction->clause), baserel, baserel_id);
    return quals;
}

}  // namespace ostrel
