// The modification callbacks, in the order the server calls them: planning
// (row-identity column, modification state), executor start, one call per
// inserted, updated or deleted row, executor end.
#include "fdw_adapter/modify.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/known_options.hpp"
#include "core/text_form.hpp"
#include "fdw_adapter/catalog_cache.hpp"
#include "fdw_adapter/datum.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/instance.hpp"
#include "fdw_adapter/memctx.hpp"
#include "fdw_adapter/options.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"
#include "fdw_adapter/pg/memory.hpp"
#include "fdw_adapter/pg/relation.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/plan_state.hpp"
#include "fdw_adapter/report.hpp"
#include "fdw_adapter/slot_access.hpp"
#include "fdw_adapter/wrapper_run.hpp"

extern "C" {
#include "executor/executor.h"
#include "foreign/foreign.h"
#include "nodes/execnodes.h"
#include "nodes/makefuncs.h"
#include "nodes/parsenodes.h"
#include "nodes/pathnodes.h"
#include "nodes/plannodes.h"
#include "optimizer/appendinfo.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/rel.h"
#include "utils/reltrigger.h"
}

namespace ostrel {

namespace {

constexpr int32_t kFeatureNotSupported = make_sqlstate("0A000");
constexpr int32_t kFdwInvalidDataType = make_sqlstate("HV004");
constexpr const char kModifyRowMemCtxName[] = "Dizuvori_modify_row";

// The first non-dropped attribute named exactly `rowid_name` (bytes compared,
// case-sensitive, nothing trimmed), or null.
const FormData_pg_attribute* find_rowid_attribute(TupleDesc desc, const std::string& rowid_name) {
    for (int i = 0; i < desc->natts; ++i) {
        const FormData_pg_attribute& attribute = *TupleDescAttr(desc, i);
        if (attribute.attisdropped) continue;
        if (pg::attribute_name(attribute) == rowid_name) return &attribute;
    }
    return nullptr;
}

// The name of the junk column that carries the row identifier through the
// plan. The executor finds its own junk columns by name ("ctid", "wholerow",
// "tableoid", and numbered forms of them), so the user's column name cannot
// serve: a rowid column named "wholerow" would be read as the old row. The
// planner merges row-identity columns of the partitions of one UPDATE or
// DELETE by name and requires equal column references under one name, so
// the name spells out everything the reference holds besides the relation:
// attribute number, type, typmod and collation. Partitions whose identifier
// sits at the same place with the same type share one junk column; the
// others get one each, and none conflicts.
std::string row_identity_name(const FormData_pg_attribute& attribute) {
    return "ostrel_rowid_" + std::to_string(attribute.attnum) + "_" + std::to_string(attribute.atttypid) + "_" +
           std::to_string(attribute.atttypmod) + "_" + std::to_string(attribute.attcollation);
}

// The table's columns as the wrapper is shown them: every attribute that is
// not dropped, in order.
std::vector<Column> table_columns(TupleDesc desc) {
    std::vector<Column> columns;
    for (int i = 0; i < desc->natts; ++i) {
        const FormData_pg_attribute& attribute = *TupleDescAttr(desc, i);
        if (attribute.attisdropped) continue;
        columns.push_back(
            Column{pg::attribute_name(attribute), static_cast<std::size_t>(attribute.attnum), attribute.atttypid});
    }
    return columns;
}

RangeTblEntry* result_range_table_entry(PlannerInfo* root, Index index) {
    RangeTblEntry* rte = nullptr;
    if (root->simple_rte_array != nullptr) {
        ensure(index > 0 && static_cast<int>(index) < root->simple_rel_array_size,
               "plan_foreign_modify: result relation index outside the range table");
        rte = root->simple_rte_array[index];
    } else {
        List* rtable = root->parse->rtable;
        ensure(index > 0 && static_cast<int>(index) <= list_length(rtable),
               "plan_foreign_modify: result relation index outside the range table");
        rte = pg::list_of<RangeTblEntry>(rtable)[static_cast<int>(index) - 1];
    }
    ensure(rte != nullptr, "plan_foreign_modify: the result relation has no range-table entry");
    return rte;
}

}  // namespace

// One execution of a modification plan: what begin_foreign_modify sets up
// for this run of the plan alone, and what the per-row callbacks reuse from
// row to row. Runs of one plan can overlap: a function that the
// statement's own query calls may run the same cached statement again
// before the outer run has handed over its rows. The wrapper instance holds
// what the modification has open (a filesystem location's directory), so
// each overlapping run needs its own, as each scan does (scan.cpp).
//
// Lifetime: made by begin_foreign_modify in the executor's query memory, as
// every run is (wrapper_run.hpp).
struct ModifyExecution : WrapperRun<FdwModifyState> {
    // Current while a row is converted and handed to the wrapper, and reset
    // after every row: detoasted copies, jsonb output and whatever else the
    // server allocates for one row go with that row, so a modification of
    // any size runs in bounded memory.
    MemoryContext row_memory = nullptr;
    SlotRowConverter rows;      // INSERT: the new row
    Row assigned;               // UPDATE: the assigned columns, names set once
    Row updated;                // UPDATE with triggers: assigned and changed columns, per row
    std::optional<Cell> rowid;  // UPDATE, DELETE: the row identifier
};

namespace {

ModifyExecution& modify_execution(ResultRelInfo* rinfo) {
    ensure(rinfo->ri_FdwState != nullptr, "the modification state pointer must not be null");
    return *static_cast<ModifyExecution*>(rinfo->ri_FdwState);
}

// Makes the execution's per-row context current for one row and, however
// the row ends, switches back and empties it. Emptying is not guarded (a
// destructor cannot pass the error on) and needs no guard: the context has
// no reset callbacks and no children, so the reset only frees its blocks.
class RowMemoryScope {
public:
    explicit RowMemoryScope(MemoryContext row_memory)
        : row_memory_(row_memory), previous_(MemoryContextSwitchTo(row_memory)) {}
    ~RowMemoryScope() {
        MemoryContextSwitchTo(previous_);
        MemoryContextReset(row_memory_);
    }
    RowMemoryScope(const RowMemoryScope&) = delete;
    RowMemoryScope& operator=(const RowMemoryScope&) = delete;

private:
    MemoryContext row_memory_;
    MemoryContext previous_;
};

// Reads the row identifier of the row the plan feeds into the execution's
// cell. False for a NULL identifier or one whose type has no cell form.
bool read_rowid(ModifyExecution& execution, TupleTableSlot* plan_slot) {
    const FdwModifyState& state = *execution.state;
    bool is_null = false;
    const Datum value = ostrel::slot_getattr(plan_slot, state.rowid_attno, &is_null);
    assign_cell_from_datum(execution.rowid, value, is_null, state.rowid_type);
    return execution.rowid.has_value();
}

// Refuses an UPDATE that gives the row another identifier, by assigning the
// column or in a BEFORE ROW trigger: the wrapper finds the row by its old
// identifier and is handed the other columns only, so the new one would be
// lost while the server counts the row as updated. Assigning the value the
// row has already (SET id = id) changes nothing and passes. The values are
// compared as stored, so a text identifier differs from another spelling.
void refuse_changed_rowid(const FdwModifyState& state, ResultRelInfo* rinfo, TupleTableSlot* slot,
                          TupleTableSlot* plan_slot) {
    bool old_null = false;
    const Datum old_value = ostrel::slot_getattr(plan_slot, state.rowid_attno, &old_null);
    bool new_null = false;
    const Datum new_value = ostrel::slot_getattr(slot, state.rowid_table_attno, &new_null);
    if (old_null == new_null && (new_null || pg::guarded(datum_image_eq, old_value, new_value, state.rowid_byval,
                                                         static_cast<int>(state.rowid_len))))
        return;
    const std::string table = pg::name_text(rinfo->ri_RelationDesc->rd_rel->relname, "relation name");
    report_error(kFeatureNotSupported,
                 "cannot change the rowid column " + to_text(state.rowid_name) + " of foreign table " + to_text(table));
}

// The columns of the table that an UPDATE assigns, other than the row
// identifier (which the wrapper receives on its own, even when assigned),
// in the table's attribute order. The plan lists them per result relation in
// the relation's own attribute numbers, whether the statement names the
// table, a partitioned or inheritance parent, or a view that renames them.
std::vector<AssignedColumn> assigned_columns(const ModifyTable* plan, int subplan_index, TupleDesc desc,
                                             AttrNumber rowid_attno) {
    std::vector<AssignedColumn> columns;
    if (plan->operation != CMD_UPDATE) return columns;
    ensure(subplan_index >= 0 && subplan_index < list_length(plan->updateColnosLists),
           "plan_foreign_modify: no assigned-column list for the result relation");
    const List* colnos = pg::list_of<const List>(plan->updateColnosLists)[subplan_index];
    for (const int attno : pg::int_list_of(colnos)) {
        ensure(attno >= 1 && attno <= desc->natts, "plan_foreign_modify: assigned column outside the table");
        if (attno == rowid_attno) continue;
        const FormData_pg_attribute& attribute = *TupleDescAttr(desc, attno - 1);
        ensure(!attribute.attisdropped, "plan_foreign_modify: assigned column is dropped");
        columns.push_back(
            AssignedColumn{static_cast<AttrNumber>(attno), pg::attribute_name(attribute), attribute.atttypid});
    }
    std::sort(columns.begin(), columns.end(),
              [](const AssignedColumn& a, const AssignedColumn& b) { return a.attno < b.attno; });
    return columns;
}

// The columns a BEFORE ROW UPDATE trigger of the table may change although
// the statement does not assign them: every column but the assigned ones,
// the identifier (refused when changed) and generated ones (computed after
// the triggers, from the other columns), in the table's attribute order.
// None when the table has no such trigger: then the new row differs from the
// old one in the assigned columns only.
std::vector<AssignedColumn> trigger_changeable_columns(Relation relation, const std::vector<AssignedColumn>& assigned,
                                                       AttrNumber rowid_attno) {
    std::vector<AssignedColumn> columns;
    const TriggerDesc* triggers = relation->trigdesc;
    if (triggers == nullptr || !triggers->trig_update_before_row) return columns;
    TupleDesc desc = RelationGetDescr(relation);
    for (int i = 0; i < desc->natts; ++i) {
        const FormData_pg_attribute& attribute = *TupleDescAttr(desc, i);
        if (attribute.attisdropped || attribute.attgenerated != '\0' || attribute.attnum == rowid_attno) continue;
        if (std::any_of(assigned.begin(), assigned.end(),
                        [&](const AssignedColumn& column) { return column.attno == attribute.attnum; }))
            continue;
        columns.push_back(AssignedColumn{attribute.attnum, pg::attribute_name(attribute), attribute.atttypid,
                                         attribute.attlen, attribute.attbyval});
    }
    return columns;
}

// The new values of the assigned columns, read from the new row in the
// table's layout, under the table's column names: the execution's row,
// whose names were set when the execution began.
const Row& assigned_row(ModifyExecution& execution, TupleTableSlot* slot) {
    const std::vector<AssignedColumn>& columns = execution.state->assigned;
    Row& row = execution.assigned;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        bool is_null = false;
        const Datum value = ostrel::slot_getattr(slot, columns[i].attno, &is_null);
        assign_cell_from_datum(row.cells[i], value, is_null, columns[i].type);
    }
    return row;
}

// Whether the new row's value of the column differs from the old row's, as
// stored (so a text value respelled counts as changed).
bool column_changed(const AssignedColumn& column, TupleTableSlot* old_slot, TupleTableSlot* slot) {
    bool old_null = false;
    const Datum old_value = ostrel::slot_getattr(old_slot, column.attno, &old_null);
    bool new_null = false;
    const Datum new_value = ostrel::slot_getattr(slot, column.attno, &new_null);
    if (old_null != new_null) return true;
    return !new_null && !pg::guarded(datum_image_eq, old_value, new_value, column.byval, static_cast<int>(column.len));
}

// The columns the wrapper is handed for one updated row: the assigned ones
// and, when the table has BEFORE ROW UPDATE triggers, every other column a
// trigger changed, in the table's order. Without the latter a trigger's
// change to a column the statement does not assign would be lost while the
// row is counted as updated. The old row is the one the executor built the
// new row from (the plan's whole-row value).
const Row& updated_row(ModifyExecution& execution, ResultRelInfo* rinfo, TupleTableSlot* slot) {
    const Row& assigned = assigned_row(execution, slot);
    const std::vector<AssignedColumn>& others = execution.state->trigger_changeable;
    if (others.empty()) return assigned;
    TupleTableSlot* old_slot = rinfo->ri_oldTupleSlot;
    ensure(old_slot != nullptr, "exec_foreign_update: the executor holds no old row");
    const std::vector<AssignedColumn>& columns = execution.state->assigned;
    Row& row = execution.updated;
    row.clear();
    std::size_t next = 0;
    for (const AssignedColumn& other : others) {
        if (!column_changed(other, old_slot, slot)) continue;
        for (; next < columns.size() && columns[next].attno < other.attno; ++next)
            row.push(columns[next].name, assigned.cells[next]);
        bool is_null = false;
        const Datum value = ostrel::slot_getattr(slot, other.attno, &is_null);
        row.push(other.name, cell_from_datum(value, is_null, other.type));
    }
    for (; next < columns.size(); ++next) row.push(columns[next].name, assigned.cells[next]);
    return row;
}

}  // namespace

// ---------------------------------------------------------------------------
// The callbacks, in the order the server calls them. Each runs its body in
// the callback frame.

// AddForeignUpdateTargets: while UPDATE and DELETE are planned, before
// plan_foreign_modify. Makes the planner carry the row-identifier column as
// a junk column of the rows that feed the modification (row_identity_name
// above).
void add_foreign_update_targets(PlannerInfo* root, Index rtindex, RangeTblEntry* /*target_rte*/,
                                Relation target_relation) {
    pg::callback_frame([&] {
        trace("add_foreign_update_targets");
        ForeignTable* table = pg::guarded(GetForeignTable, RelationGetRelid(target_relation));
        const OptionMap options = options_or_raise(table->options);
        const auto rowid = options.find(option_name::kRowidColumn);
        if (rowid == options.end())
            throw OptionsError::option_name_not_found(option_name::kRowidColumn).to_adapter_error();
        const FormData_pg_attribute* attribute = find_rowid_attribute(RelationGetDescr(target_relation), rowid->second);
        if (attribute == nullptr)
            report_error(sqlstate::kFdwUnableToCreateExecution,
                         "cannot find rowid_column attribute in the foreign table");
        // An identifier that converts into no cell could never reach the
        // wrapper: every row would be counted and left unchanged.
        if (!has_cell_form(attribute->atttypid))
            report_error(kFdwInvalidDataType,
                         "type " + pg::take_text(pg::guarded(format_type_be, attribute->atttypid), "type name") +
                             " of rowid_column attribute " + to_text(rowid->second) + " is not supported");
        Var* var = pg::guarded(makeVar, static_cast<int>(rtindex), attribute->attnum, attribute->atttypid,
                               attribute->atttypmod, attribute->attcollation, static_cast<Index>(0));
        const std::string junk_name = row_identity_name(*attribute);
        pg::guarded(add_row_identity_var, root, var, rtindex, junk_name.c_str());
    });
}

// PlanForeignModify: once per planned modification of the table. Checks the
// statement and the table, builds the state and returns the plan's private
// list that carries it. The list lives in the planner's memory like the rest
// of the plan: were it in the modify context, the next planning of a
// modification of this table would free it under a plan that is still alive.
List* plan_foreign_modify(PlannerInfo* root, ModifyTable* plan, Index result_relation, int subplan_index) {
    return pg::callback_frame([&] {
        trace("plan_foreign_modify");
        if (plan->returningLists != NIL) report_error(sqlstate::kFdwError, "RETURNING is not supported");
        // A wrapper's insert step is told nothing of a conflict clause: under
        // DO NOTHING it would still write the row, replacing one that exists.
        if (plan->onConflictAction != ONCONFLICT_NONE)
            report_error(kFeatureNotSupported, "ON CONFLICT is not supported");

        RangeTblEntry* rte = result_range_table_entry(root, result_relation);
        // NoLock: the planner holds the lock already. Closed below once the
        // descriptor has been read; should a check fail first, the error's
        // (sub)transaction abort releases the relation through its resource owner.
        Relation relation = pg::open_relation(rte->relid, NoLock);
        const Oid relid = RelationGetRelid(relation);
        ForeignTable* table = pg::guarded(GetForeignTable, relid);
        OptionMap options = options_or_raise(table->options);
        // The same lookup as in add_foreign_update_targets, on purpose: INSERT
        // reaches only this one, and each reports its own message.
        const auto rowid = options.find(option_name::kRowidColumn);
        if (rowid == options.end()) report_error(sqlstate::kFdwOptionNameNotFound, "option 'rowid_column' is required");
        const FormData_pg_attribute* attribute = find_rowid_attribute(RelationGetDescr(relation), rowid->second);
        if (attribute == nullptr)
            report_error(sqlstate::kFdwError, "rowid_column attribute " + to_text(rowid->second) + " does not exist");
        std::string rowid_name = rowid->second;
        const Oid rowid_type = attribute->atttypid;
        const AttrNumber rowid_table_attno = attribute->attnum;
        const int16 rowid_len = attribute->attlen;
        const bool rowid_byval = attribute->attbyval;
        std::string rowid_junk_name = row_identity_name(*attribute);
        std::vector<AssignedColumn> assigned =
            assigned_columns(plan, subplan_index, RelationGetDescr(relation), attribute->attnum);
        std::vector<AssignedColumn> trigger_changeable =
            plan->operation == CMD_UPDATE ? trigger_changeable_columns(relation, assigned, attribute->attnum)
                                          : std::vector<AssignedColumn>{};
        const std::vector<Column> columns = table_columns(RelationGetDescr(relation));
        pg::close_relation(relation, NoLock);

        // Drops the context's reference to the state of the table's previous
        // modification; plans still carrying that state keep it alive.
        MemoryContext modify_ctx = refresh_table_memctx(kModifyMemCtxPrefix, relid);

        auto state = std::make_shared<FdwModifyState>();
        state->wrapper = create_fdw_instance_from_server_id(table->serverid);
        state->wrapper->plan_modify(columns);
        state->rowid_name = std::move(rowid_name);
        state->rowid_type = rowid_type;
        state->rowid_table_attno = rowid_table_attno;
        state->rowid_len = rowid_len;
        state->rowid_byval = rowid_byval;
        state->rowid_junk_name = std::move(rowid_junk_name);
        state->assigned = std::move(assigned);
        state->trigger_changeable = std::move(trigger_changeable);
        state->rowid_attno = InvalidAttrNumber;
        state->options = std::move(options);
        state->modify_ctx = modify_ctx;
        hold_in_context(modify_ctx, state);
        return make_state_private_list(std::move(state));
    });
}

// BeginForeignModify: when the executor starts the modification (also for
// EXPLAIN without ANALYZE, which runs no row through it and gets no state).
// Leaves the execution in ri_FdwState, bound to the query's memory, and the
// wrapper's modification begun.
void begin_foreign_modify(ModifyTableState* mtstate, ResultRelInfo* rinfo, List* fdw_private, int /*subplan_index*/,
                          int eflags) {
    pg::callback_frame([&] {
        trace("begin_foreign_modify");
        if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) != 0) return;
        auto* state = state_from_private_list<FdwModifyState>(fdw_private);
        PlanState* child = outerPlanState(mtstate);
        ensure(child != nullptr && child->plan != nullptr, "begin_foreign_modify: the modification has no subplan");
        // The same value for every execution of one plan, so writing it into
        // the shared state is harmless even while another execution of the
        // plan runs. A walk over the target list comparing names: nothing to guard.
        state->rowid_attno = ExecFindJunkAttributeInTlist(child->plan->targetlist, state->rowid_junk_name.c_str());
        MemoryContext query_memory = mtstate->ps.state->es_query_cxt;
        auto made = std::make_unique<ModifyExecution>();
        made->state = state->shared_from_this();
        for (const AssignedColumn& column : state->assigned) made->assigned.cols.push_back(column.name);
        made->assigned.cells.resize(state->assigned.size());
        made->row_memory = pg::create_context(query_memory, kModifyRowMemCtxName);
        ModifyExecution* execution = bind_to_context(query_memory, std::move(made));
        try {
            execution->take_wrapper(RelationGetRelid(rinfo->ri_RelationDesc));
            execution->wrapper->set_checked_user(pg::guarded(ExecGetResultRelCheckAsUser, rinfo, mtstate->ps.state));
            execution->begun = true;
            execution->wrapper->begin_modify(state->options);
        } catch (...) {
            // The failed run gives up its wrapper at once, with whatever the
            // failed begin left open; the rest goes with the query's memory.
            execution->abandon();
            execution->release_wrapper();
            throw;
        }
        rinfo->ri_FdwState = execution;
    });
}

// ExecForeignInsert: once per inserted row, the hot path of the adapter. The
// row's names and storage are the execution's; only the values are converted.
TupleTableSlot* exec_foreign_insert(EState* /*estate*/, ResultRelInfo* rinfo, TupleTableSlot* slot,
                                    TupleTableSlot* /*plan_slot*/) {
    return pg::callback_frame([&] {
        trace("exec_foreign_insert");
        ModifyExecution& execution = modify_execution(rinfo);
        const RowMemoryScope row_memory(execution.row_memory);
        execution.wrapper->insert(execution.rows.convert(slot));
        return slot;
    });
}

// ExecForeignUpdate: once per updated row. `slot` holds the new row in the
// table's layout, `plan_slot` the assigned values and the junk columns the
// plan carries.
TupleTableSlot* exec_foreign_update(EState* /*estate*/, ResultRelInfo* rinfo, TupleTableSlot* slot,
                                    TupleTableSlot* plan_slot) {
    return pg::callback_frame([&] {
        trace("exec_foreign_update");
        ModifyExecution& execution = modify_execution(rinfo);
        const RowMemoryScope row_memory(execution.row_memory);
        if (!read_rowid(execution, plan_slot)) return slot;
        refuse_changed_rowid(*execution.state, rinfo, slot, plan_slot);
        execution.wrapper->update(*execution.rowid, updated_row(execution, rinfo, slot));
        return slot;
    });
}

// ExecForeignDelete: once per deleted row.
TupleTableSlot* exec_foreign_delete(EState* /*estate*/, ResultRelInfo* rinfo, TupleTableSlot* slot,
                                    TupleTableSlot* plan_slot) {
    return pg::callback_frame([&] {
        trace("exec_foreign_delete");
        ModifyExecution& execution = modify_execution(rinfo);
        const RowMemoryScope row_memory(execution.row_memory);
        if (!read_rowid(execution, plan_slot)) return slot;
        execution.wrapper->remove(*execution.rowid);
        return slot;
    });
}

// EndForeignModify: executor shutdown. Ends the wrapper's modification and
// frees the state's wrapper for the next run; the state outlives the
// execution, since it belongs to the plan. EXPLAIN without ANALYZE set no
// state and began nothing.
void end_foreign_modify(EState* /*estate*/, ResultRelInfo* rinfo) {
    pg::callback_frame([&] {
        trace("end_foreign_modify");
        if (rinfo->ri_FdwState == nullptr) return;
        ModifyExecution& execution = modify_execution(rinfo);
        execution.wrapper->end_modify();
        execution.begun = false;
        execution.release_wrapper();
    });
}

}  // namespace ostrel
