/*
 * noop_fdw: a foreign-data wrapper that does nothing, the baseline the
 * benchmarks measure the adapter against. Built with the project but
 * installed only into a benchmark's private installation.
 *
 * Scans are planned like the adapter's (one path, every clause left to the
 * executor) and return no rows. ExecForeignInsert, Update and Delete return
 * the slot they are given.
 */
#include "postgres.h"

#include "fmgr.h"
#include "foreign/fdwapi.h"
#include "executor/tuptable.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(noop_fdw_handler);

static void
noop_get_rel_size(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
	baserel->rows = 0;
	baserel->reltarget->width = 0;
}

static void
noop_get_paths(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
	add_path(baserel, (Path *) create_foreignscan_path(root, baserel, NULL, baserel->rows, 0,
													   0, baserel->rows, NIL, NULL, NULL,
													   NIL, NIL));
}

static ForeignScan *
noop_get_plan(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid, ForeignPath *best_path,
			  List *tlist, List *scan_clauses, Plan *outer_plan)
{
	return make_foreignscan(tlist, extract_actual_clauses(scan_clauses, false), baserel->relid,
							NIL, NIL, NIL, NIL, outer_plan);
}

static void
noop_begin_scan(ForeignScanState *node, int eflags)
{
}

static TupleTableSlot *
noop_iterate_scan(ForeignScanState *node)
{
	return ExecClearTuple(node->ss.ss_ScanTupleSlot);
}

static void
noop_rescan(ForeignScanState *node)
{
}

static void
noop_end_scan(ForeignScanState *node)
{
}

static TupleTableSlot *
noop_exec_modify(EState *estate, ResultRelInfo *rinfo, TupleTableSlot *slot,
				 TupleTableSlot *plan_slot)
{
	return slot;
}

Datum
noop_fdw_handler(PG_FUNCTION_ARGS)
{
	FdwRoutine *routine = makeNode(FdwRoutine);

	routine->GetForeignRelSize = noop_get_rel_size;
	routine->GetForeignPaths = noop_get_paths;
	routine->GetForeignPlan = noop_get_plan;
	routine->BeginForeignScan = noop_begin_scan;
	routine->IterateForeignScan = noop_iterate_scan;
	routine->ReScanForeignScan = noop_rescan;
	routine->EndForeignScan = noop_end_scan;
	routine->ExecForeignInsert = noop_exec_modify;
	routine->ExecForeignUpdate = noop_exec_modify;
	routine->ExecForeignDelete = noop_exec_modify;
	PG_RETURN_POINTER(routine);
}
