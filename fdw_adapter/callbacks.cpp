// The adapter's callback table.
#include "fdw_adapter/callbacks.hpp"

#include "fdw_adapter/import_foreign_schema.hpp"
#include "fdw_adapter/modify.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/scan.hpp"

extern "C" {
#include "foreign/fdwapi.h"
}

namespace ostrel {

// Only assigns slots and neither allocates nor clears the routine, so any slot not named here
// keeps whatever the caller's routine held.
void fill_fdw_routine(FdwRoutine& routine) {
    // Scans: planning, execution and EXPLAIN.
    routine.GetForeignRelSize = get_foreign_rel_size;
    // The server calls the planning slots in order (relation size, then paths, then plan);
    // execution then runs Begin, Iterate once per row, ReScan to restart, and End.
    routine.GetForeignPaths = get_foreign_paths;
    routine.GetForeignPlan = get_foreign_plan;
    routine.BeginForeignScan = begin_foreign_scan;
    routine.IterateForeignScan = iterate_foreign_scan;
    routine.ReScanForeignScan = re_scan_foreign_scan;
    routine.EndForeignScan = end_foreign_scan;
    routine.ExplainForeignScan = explain_foreign_scan;

    // Modification and schema import.
    routine.AddForeignUpdateTargets = add_foreign_update_targets;
    // Each modified row gets one Exec call, between BeginForeignModify and EndForeignModify.
    routine.PlanForeignModify = plan_foreign_modify;
    routine.BeginForeignModify = begin_foreign_modify;
    routine.ExecForeignInsert = exec_foreign_insert;
    routine.ExecForeignUpdate = exec_foreign_update;
    routine.ExecForeignDelete = exec_foreign_delete;
    routine.EndForeignModify = end_foreign_modify;
    // Runs for IMPORT FOREIGN SCHEMA, apart from any scan or modification.
    routine.ImportForeignSchema = import_foreign_schema;
}

}  // namespace ostrel
