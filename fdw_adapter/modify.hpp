// INSERT, UPDATE and DELETE on foreign tables: the modification state that a
// plan carries and the seven callbacks the server calls to plan and run a
// modification. A modified table needs the table option "rowid_column".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/interface.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"

extern "C" {
#include "access/attnum.h"
}

namespace ostrel {

// A column of the table that an UPDATE assigns, other than the row
// identifier: its place in the table's rows, its name and its type; for a
// column a trigger may change, also its storage form, to compare values.
struct AssignedColumn {
    AttrNumber attno = InvalidAttrNumber;
    std::string name;
    Oid type = InvalidOid;
    int16 len = 0;
    bool byval = false;
};

// One planned modification of a foreign table. Shared: the table's modify
// context holds a reference until the table's next modification is planned
// (or the table is dropped), and every copy of a plan that carries it holds one (plan_state.hpp), so an
// executing plan never reaches a destroyed state.
struct FdwModifyState : std::enable_shared_from_this<FdwModifyState> {
    std::unique_ptr<ForeignDataWrapper> wrapper;
    // The execution of a plan made with this state that is running its
    // modification on `wrapper`, or null; only compared, never followed. An
    // execution that begins while another one uses the wrapper gets an
    // instance of its own (wrapper_run.hpp).
    const void* wrapper_user = nullptr;
    std::string rowid_name;  // the value of the table option "rowid_column"
    Oid rowid_type = InvalidOid;
    // The identifier's place in the table's rows and its storage form, to
    // compare an UPDATE's new value with the old one.
    AttrNumber rowid_table_attno = InvalidAttrNumber;
    int16 rowid_len = 0;
    bool rowid_byval = false;
    // The junk column that carries the identifier through the plan.
    std::string rowid_junk_name;
    // UPDATE: the columns the statement assigns, in the table's order.
    std::vector<AssignedColumn> assigned;
    // UPDATE of a table with BEFORE ROW UPDATE triggers: the other columns
    // (neither assigned nor the identifier nor generated), in the table's
    // order. A trigger may change any of them; each one whose new value
    // differs from the old row's goes to the wrapper with the assigned ones.
    std::vector<AssignedColumn> trigger_changeable;
    // Where the row identifier sits in the rows the plan feeds to the
    // modification; set by every begin_foreign_modify, 0 for INSERT.
    AttrNumber rowid_attno = InvalidAttrNumber;
    OptionMap options;  // the foreign table's options
    // "Dizuvori_modify_<oid>", not owned; only a name for the record: the
    // context goes when the table is dropped, while a plan may keep the state.
    MemoryContext modify_ctx = nullptr;
};

inline constexpr const char* kModifyMemCtxPrefix = "Dizuvori_modify_";

extern "C" {
void add_foreign_update_targets(PlannerInfo* root, Index rtindex, RangeTblEntry* target_rte, Relation target_relation);
List* plan_foreign_modify(PlannerInfo* root, ModifyTable* plan, Index result_relation, int subplan_index);
void begin_foreign_modify(ModifyTableState* mtstate, ResultRelInfo* rinfo, List* fdw_private, int subplan_index,
                          int eflags);
TupleTableSlot* exec_foreign_insert(EState* estate, ResultRelInfo* rinfo, TupleTableSlot* slot,
                                    TupleTableSlot* plan_slot);
TupleTableSlot* exec_foreign_update(EState* estate, ResultRelInfo* rinfo, TupleTableSlot* slot,
                                    TupleTableSlot* plan_slot);
TupleTableSlot* exec_foreign_delete(EState* estate, ResultRelInfo* rinfo, TupleTableSlot* slot,
                                    TupleTableSlot* plan_slot);
void end_foreign_modify(EState* estate, ResultRelInfo* rinfo);
}

}  // namespace ostrel
