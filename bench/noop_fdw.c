/*
 * noop_fdw: a foreign-data wrapper that does nothing, the baseline the
 * benchmarks measure the adapter against. Built with the project but
 * installed only into a benchmark's private installation.
 *
 * Scans are planned like the adapter's (one path, every clause left to the
 * executor) and return no rows, or, while the setting noop_fdw.rows is N > 0,
 * N rows: key = 'key', size = 0 .. N-1, last_modified = the epoch of 2000
 * plus size microseconds, body = the 16 bytes "0123456789abcdef", every
 * other column NULL (the rows rows_fdw's wrapper returns through the
 * adapter). ExecForeignInsert, Update and Delete return the slot they are
 * given.
 *
 * Written in the server's own C style (pgindent), not the project's C++
 * style, so the formatter leaves it alone.
 */
/* clang-format off */
#include "postgres.h"

#include "fmgr.h"
#include "foreign/fdwapi.h"
#include "catalog/pg_type.h"
#include "executor/tuptable.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/timestamp.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(noop_fdw_handler);

void		_PG_init(void);

static int	noop_rows = 0;

/* One scan: the attribute numbers of the columns it fills (-1: none), the next row. */
typedef struct NoopScan
{
	int			key_att;
	int			size_att;
	int			modified_att;
	int			body_att;
	int64		next;
} NoopScan;

void
_PG_init(void)
{
	DefineCustomIntVariable("noop_fdw.rows", "Rows each noop_fdw scan returns.", NULL, &noop_rows,
							0, 0, INT_MAX, PGC_USERSET, 0, NULL, NULL, NULL);
}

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
	TupleDesc	desc = node->ss.ss_ScanTupleSlot->tts_tupleDescriptor;
	NoopScan   *scan;

	if (noop_rows <= 0)
		return;
	scan = palloc0(sizeof(NoopScan));
	scan->key_att = scan->size_att = scan->modified_att = scan->body_att = -1;
	for (int i = 0; i < desc->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, i);

		if (att->attisdropped)
			continue;
		if (strcmp(NameStr(att->attname), "key") == 0 && att->atttypid == TEXTOID)
			scan->key_att = i;
		else if (strcmp(NameStr(att->attname), "size") == 0 && att->atttypid == INT8OID)
			scan->size_att = i;
		else if (strcmp(NameStr(att->attname), "last_modified") == 0 && att->atttypid == TIMESTAMPTZOID)
			scan->modified_att = i;
		else if (strcmp(NameStr(att->attname), "body") == 0 && att->atttypid == BYTEAOID)
			scan->body_att = i;
	}
	node->fdw_state = scan;
}

static TupleTableSlot *
noop_iterate_scan(ForeignScanState *node)
{
	TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
	NoopScan   *scan = (NoopScan *) node->fdw_state;

	ExecClearTuple(slot);
	if (scan == NULL || scan->next >= noop_rows)
		return slot;
	/* Like a wrapper that reads its rows: the values are made per row. */
	memset(slot->tts_isnull, true, slot->tts_tupleDescriptor->natts * sizeof(bool));
	if (scan->key_att >= 0)
	{
		slot->tts_values[scan->key_att] = PointerGetDatum(cstring_to_text_with_len("key", 3));
		slot->tts_isnull[scan->key_att] = false;
	}
	if (scan->size_att >= 0)
	{
		slot->tts_values[scan->size_att] = Int64GetDatum(scan->next);
		slot->tts_isnull[scan->size_att] = false;
	}
	if (scan->modified_att >= 0)
	{
		slot->tts_values[scan->modified_att] = TimestampTzGetDatum(scan->next);
		slot->tts_isnull[scan->modified_att] = false;
	}
	if (scan->body_att >= 0)
	{
		bytea	   *body = (bytea *) palloc(VARHDRSZ + 16);

		SET_VARSIZE(body, VARHDRSZ + 16);
		memcpy(VARDATA(body), "0123456789abcdef", 16);
		slot->tts_values[scan->body_att] = PointerGetDatum(body);
		slot->tts_isnull[scan->body_att] = false;
	}
	scan->next++;
	return ExecStoreVirtualTuple(slot);
}

static void
noop_rescan(ForeignScanState *node)
{
	NoopScan   *scan = (NoopScan *) node->fdw_state;

	if (scan != NULL)
		scan->next = 0;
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
