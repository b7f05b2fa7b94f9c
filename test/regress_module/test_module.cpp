// ostrel_test.so, built for the regression suites only: the adapter linked
// with RecordingFdw behind the wrapper recording_fdw, plus functions that
// list the slots a handler's callback table sets and count the live
// RecordingFdw instances.
//
// The adapter's scans yield no rows, so UPDATE and DELETE would never reach
// their per-row callbacks. This module's handler therefore replaces the scan
// fetch: a scan yields the rows of the table option "test_rows", one row
// literal of the table's row type per line, e.g. E'(1,a)\n(2,)'. A table
// without that option is fetched by the adapter (the wrapper's own rows).
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fdw_adapter/callbacks.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/memctx.hpp"
#include "fdw_adapter/module.hpp"
#include "fdw_adapter/options.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/slot_access.hpp"
#include "test/regress_module/recording_fdw.hpp"

extern "C" {
#include "access/htup_details.h"
#include "executor/executor.h"
#include "executor/tuptable.h"
#include "fmgr.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "nodes/execnodes.h"
#include "storage/itemptr.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
}

namespace ostrel {

const AdapterModule& adapter_module() {
    static const AdapterModule module{test::RecordingFdw::wrapper_type(), "OstrelTestStateRef"};
    return module;
}

namespace test {

namespace {

// The adapter's own scan callbacks, which the replacements below call.
FdwRoutine adapter_routine;

// The rows one scan yields; lives in the executor's query memory, so it goes
// with the query even when the scan ends by an error.
struct TestRows {
    ForeignScanState* node = nullptr;
    bool given = false;                 // the table has the option
    std::vector<HeapTupleHeader> rows;  // in the query memory
    std::size_t next = 0;
    ~TestRows();
};

std::unordered_map<const ForeignScanState*, TestRows*>& scans() {
    static std::unordered_map<const ForeignScanState*, TestRows*> map;
    return map;
}

TestRows::~TestRows() {
    auto found = scans().find(node);
    if (found != scans().end() && found->second == this) scans().erase(found);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void begin_scan(ForeignScanState* node, int eflags) {
    pg::guarded(adapter_routine.BeginForeignScan, node, eflags);
    if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) != 0) return;
    Relation relation = node->ss.ss_currentRelation;
    ForeignTable* table = pg::guarded(GetForeignTable, RelationGetRelid(relation));
    const OptionMap options = options_or_raise(table->options);
    auto rows = std::make_unique<TestRows>();
    rows->node = node;
    if (const auto text = options.find("test_rows"); text != options.end()) {
        rows->given = true;
        Oid input = InvalidOid;
        Oid io_param = InvalidOid;
        pg::guarded(getTypeInputInfo, relation->rd_rel->reltype, &input, &io_param);
        MemoryContext query_memory = node->ss.ps.state->es_query_cxt;
        for (const std::string& line : lines_of(text->second)) {
            char* literal = pg::guarded(MemoryContextStrdup, query_memory, line.c_str());
            HeapTupleHeader row = pg::guarded([=] {
                MemoryContext previous = MemoryContextSwitchTo(query_memory);
                HeapTupleHeader value = DatumGetHeapTupleHeader(OidInputFunctionCall(input, literal, io_param, -1));
                MemoryContextSwitchTo(previous);
                return value;
            });
            rows->rows.push_back(row);
        }
    }
    TestRows* bound = bind_to_context(node->ss.ps.state->es_query_cxt, std::move(rows));
    scans()[node] = bound;
}

TupleTableSlot* iterate_scan(ForeignScanState* node) {
    TupleTableSlot* slot = node->ss.ss_ScanTupleSlot;
    exec_clear_tuple(slot);
    const auto found = scans().find(node);
    if (found == scans().end()) return slot;
    TestRows& rows = *found->second;
    if (!rows.given) return pg::guarded(adapter_routine.IterateForeignScan, node);
    if (rows.next >= rows.rows.size()) return slot;
    HeapTupleData tuple{};
    tuple.t_data = rows.rows[rows.next++];
    tuple.t_len = HeapTupleHeaderGetDatumLength(tuple.t_data);
    ItemPointerSetInvalid(&tuple.t_self);
    TupleDesc desc = slot->tts_tupleDescriptor;
    ensure(HeapTupleHeaderGetNatts(tuple.t_data) <= desc->natts, "test_rows: row literal wider than the scan slot");
    pg::guarded(heap_deform_tuple, &tuple, desc, slot->tts_values, slot->tts_isnull);
    pg::guarded(ExecStoreVirtualTuple, slot);
    return slot;
}

void rescan(ForeignScanState* node) {
    pg::guarded(adapter_routine.ReScanForeignScan, node);
    if (const auto found = scans().find(node); found != scans().end()) found->second->next = 0;
}

}  // namespace

extern "C" {
// The scan callbacks this module's handler puts in place of the adapter's.
static void test_begin_foreign_scan(ForeignScanState* node, int eflags) {
    pg::callback_frame([&] { begin_scan(node, eflags); });
}
static TupleTableSlot* test_iterate_foreign_scan(ForeignScanState* node) {
    return pg::callback_frame([&] { return iterate_scan(node); });
}
static void test_re_scan_foreign_scan(ForeignScanState* node) {
    pg::callback_frame([&] { rescan(node); });
}
}

namespace {

Datum handler(FunctionCallInfo fcinfo) {
    auto* routine = static_cast<FdwRoutine*>(pg::guarded(palloc0, sizeof(FdwRoutine)));
    routine->type = T_FdwRoutine;
    fill_fdw_routine(*routine);
    adapter_routine = *routine;
    if (routine->BeginForeignScan != nullptr) {
        routine->BeginForeignScan = test_begin_foreign_scan;
        routine->IterateForeignScan = test_iterate_foreign_scan;
        routine->ReScanForeignScan = test_re_scan_foreign_scan;
    }
    return PointerGetDatum(routine);
}

// The names of the FdwRoutine slots that are set, in declaration order.
Datum routine_slots(FunctionCallInfo fcinfo) {
    const Oid handler_oid = PG_GETARG_OID(0);
    FdwRoutine* routine = pg::guarded(GetFdwRoutine, handler_oid);
#define OSTREL_SLOT(name) \
    { #name, reinterpret_cast < const void*>(routine->name) }
    const std::pair<const char*, const void*> slots[] = {
        OSTREL_SLOT(GetForeignRelSize),
        OSTREL_SLOT(GetForeignPaths),
        OSTREL_SLOT(GetForeignPlan),
        OSTREL_SLOT(BeginForeignScan),
        OSTREL_SLOT(IterateForeignScan),
        OSTREL_SLOT(ReScanForeignScan),
        OSTREL_SLOT(EndForeignScan),
        OSTREL_SLOT(GetForeignJoinPaths),
        OSTREL_SLOT(GetForeignUpperPaths),
        OSTREL_SLOT(AddForeignUpdateTargets),
        OSTREL_SLOT(PlanForeignModify),
        OSTREL_SLOT(BeginForeignModify),
        OSTREL_SLOT(ExecForeignInsert),
        OSTREL_SLOT(ExecForeignBatchInsert),
        OSTREL_SLOT(GetForeignModifyBatchSize),
        OSTREL_SLOT(ExecForeignUpdate),
        OSTREL_SLOT(ExecForeignDelete),
        OSTREL_SLOT(EndForeignModify),
        OSTREL_SLOT(BeginForeignInsert),
        OSTREL_SLOT(EndForeignInsert),
        OSTREL_SLOT(IsForeignRelUpdatable),
        OSTREL_SLOT(PlanDirectModify),
        OSTREL_SLOT(BeginDirectModify),
        OSTREL_SLOT(IterateDirectModify),
        OSTREL_SLOT(EndDirectModify),
        OSTREL_SLOT(GetForeignRowMarkType),
        OSTREL_SLOT(RefetchForeignRow),
        OSTREL_SLOT(RecheckForeignScan),
        OSTREL_SLOT(ExplainForeignScan),
        OSTREL_SLOT(ExplainForeignModify),
        OSTREL_SLOT(ExplainDirectModify),
        OSTREL_SLOT(AnalyzeForeignTable),
        OSTREL_SLOT(ImportForeignSchema),
        OSTREL_SLOT(ExecForeignTruncate),
        OSTREL_SLOT(IsForeignScanParallelSafe),
        OSTREL_SLOT(EstimateDSMForeignScan),
        OSTREL_SLOT(InitializeDSMForeignScan),
        OSTREL_SLOT(ReInitializeDSMForeignScan),
        OSTREL_SLOT(InitializeWorkerForeignScan),
        OSTREL_SLOT(ShutdownForeignScan),
        OSTREL_SLOT(ReparameterizeForeignPathByChild),
        OSTREL_SLOT(IsForeignPathAsyncCapable),
        OSTREL_SLOT(ForeignAsyncRequest),
        OSTREL_SLOT(ForeignAsyncConfigureWait),
        OSTREL_SLOT(ForeignAsyncNotify),
    };
#undef OSTREL_SLOT
    // Every slot after the node tag is one function pointer: a slot the
    // server adds later stops the build here until it is named above.
    constexpr std::size_t kSlotCount = (sizeof(FdwRoutine) - offsetof(FdwRoutine, GetForeignRelSize)) / sizeof(void*);
    static_assert(kSlotCount == sizeof(slots) / sizeof(slots[0]), "every slot is named");
    std::vector<Datum> names;
    for (const auto& [name, pointer] : slots)
        if (pointer != nullptr) names.push_back(PointerGetDatum(pg::guarded(cstring_to_text, name)));
    ArrayType* array =
        pg::guarded(construct_array_builtin, names.data(), static_cast<int>(names.size()), static_cast<Oid>(TEXTOID));
    PG_RETURN_ARRAYTYPE_P(array);
}

Datum recording_instances() { return Int64GetDatum(RecordingFdw::live_instances()); }

}  // namespace
}  // namespace test
}  // namespace ostrel

extern "C" {

PGDLLEXPORT const Pg_magic_struct* Pg_magic_func(void) {
    static const Pg_magic_struct magic = {sizeof(Pg_magic_struct), PG_MODULE_ABI_DATA, nullptr, nullptr};
    return &magic;
}

PG_FUNCTION_INFO_V1(recording_fdw_handler);
Datum recording_fdw_handler(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([fcinfo] { return ostrel::test::handler(fcinfo); });
}

PG_FUNCTION_INFO_V1(fdw_routine_slots);
Datum fdw_routine_slots(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([fcinfo] { return ostrel::test::routine_slots(fcinfo); });
}

PG_FUNCTION_INFO_V1(recording_fdw_instances);
Datum recording_fdw_instances(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([] { return ostrel::test::recording_instances(); });
}

}  // extern "C"
