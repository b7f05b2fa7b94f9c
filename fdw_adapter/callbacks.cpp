// The adapter's callback table.
#include "callbacks.hpp"

#include "import_foreign_schema.hpp"
#include "modify.hpp"

namespace ostrel {

void fill_fdw_routine(FdwRoutine& routine) {
    (void)routine;

    // Modification and schema import.
    routine.AddForeignUpdateTargets = add_foreign_update_targets;
    routine.PlanForeignModify = plan_foreign_modify;
    routine.BeginForeignModify = begin_foreign_modify;
    routine.ExecForeignInsert = exec_foreign_insert;
    routine.ExecForeignUpdate = exec_foreign_update;
    routine.ExecForeignDelete = exec_foreign_delete;
    routine.EndForeignModify = end_foreign_modify;
    routine.ImportForeignSchema = import_foreign_schema;
}

}  // namespace ostrel
