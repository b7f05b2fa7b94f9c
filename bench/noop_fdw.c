/*
 * noop_fdw: a foreign-data wrapper that does nothing, the baseline the
 * benchmarks measure the adapter against. Built with the project but
 * installed only into a benchmark's private installation.
 *
 * Scans are planned like the adapter's (one path, every clause left to the
 * executor) and return the number of rows given by the table option "rows"
 * (default 0), each with every column NULL. ExecForeignInsert, Update and
 * Delete return the slot they are given.
 */
#include "postgres.h"

#include "fmgr.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "commands/defrem.h"
#include "executor/tuptable.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "utils/builtins.h"
#include "utils/rel.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(noop_fdw_handler);

typedef struct NoopScan
{
	int64		rows;			/* rows to return */
	int64		next;			/* rows returned so far */
} NoopScan;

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
	NoopScan   *scan = palloc0(sizeof(NoopScan));
	ForeignTable *table = GetForeignTable(RelationGetRelid(node->ss.ss_currentRelation));
	ListCell   *cell;

	foreach(cell, table->options)
	{
		DefElem    *option = lfirst_node(DefElem, cell);

		if (strcmp(option->defname, "rows") == 0)
			scan->rows = pg_strtoint64(defGetString(option));
	}
	node->fdw_state = scan;
}

static TupleTableSlot *
noop_iterate_scan(ForeignScanState *node)
{
	NoopScan   *scan = node->fdw_state;
	TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;

	ExecClearTuple(slot);
	if (scan->next >= scan->rows)
		return slot;
	scan->next++;
	memset(slot->tts_isnull, true, slot->tts_tupleDescriptor->natts * sizeof(bool));
	return ExecStoreVirtualTuple(slot);
}

static void
noop_rescan(ForeignScanState *node)
{
	((NoopScan *) node->fdw_state)->next = 0;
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
