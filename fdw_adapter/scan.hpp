// Planning and execution of foreign scans: the scan state that planning
// builds and plans carry, and the eight scan callbacks of the routine table.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/interface.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/declarations.hpp"
#include "fdw_adapter/plan_state.hpp"

namespace ostrel {

// What planning learned about one scanned relation, and the buffers its
// executions use. Built by get_foreign_rel_size, read by every execution and
// EXPLAIN of the plans made then.
//
// Lifetime (see plan_state.hpp): shared. References are held by the table's
// scan context "Dizuvori_scan_<oid>" (dropped when the table is planned
// again, or the context deleted once the table is dropped), by the planner's
// memory while the query is planned (a self-join plans a second relation of
// the table, resetting that context, before the first one's plan exists),
// and by every copy of a plan that carries it.
// So a single-scan query's state goes at the next planning of its table, as
// before, while a kept plan (prepared statement, cursor, PL/pgSQL cache,
// self-join) keeps its own state for exactly as long as the plan exists.
struct FdwState : std::enable_shared_from_this<FdwState> {
    FdwState() = default;
    FdwState(const FdwState&) = delete;
    FdwState& operator=(const FdwState&) = delete;
    // Leaves the storage of the conditions, columns and sort keys, emptied,
    // to the next planning of a scan (scan.cpp, SpareBuffers).
    ~FdwState();

    std::unique_ptr<ForeignDataWrapper> wrapper;
    std::vector<Qual> quals;
    std::vector<Column> tgts;
    std::vector<Sort> sorts;
    std::optional<Limit> limit;
    ScanScope scope;
    // The table's options as the catalog cache read them, shared with it.
    std::shared_ptr<const OptionMap> options;
    // "Dizuvori_scan_<oid>", referenced, not owned; only a name for the
    // record: the context goes when the table is dropped, while a plan may
    // keep the state.
    MemoryContext scan_ctx = nullptr;
    // The execution of a plan made with this state that is running its scan
    // on `wrapper`, or null; only compared, never followed. An execution that
    // begins while another one uses the wrapper gets an instance of its own
    // (wrapper_run.hpp).
    const void* wrapper_user = nullptr;
    // The planner's memory while the relation is planned, and the reference
    // to this state held there; the plan made in that memory takes it over.
    // Read only by get_foreign_plan of the same planning.
    MemoryContext planner_context = nullptr;
    StateHolder* planner_holder = nullptr;
};

// LIMIT and OFFSET of the query when they are plain constants; none for
// grouped or aggregated queries and for a LIMIT that is not a constant.
std::optional<Limit> limit_from_query(const Query* query);

// The "startup_cost" option's value: an optional sign, then digits with an
// optional fraction and exponent, or inf / infinity / nan in any case; no
// blanks. None for anything else.
std::optional<double> parse_startup_cost(std::string_view text);

// The scan callbacks of the routine table, in the order the server calls
// them; each runs its body in the callback frame.
extern "C" {
void get_foreign_rel_size(PlannerInfo* root, RelOptInfo* baserel, Oid foreign_table_id);
void get_foreign_paths(PlannerInfo* root, RelOptInfo* baserel, Oid foreign_table_id);
ForeignScan* get_foreign_plan(PlannerInfo* root, RelOptInfo* baserel, Oid foreign_table_id, ForeignPath* best_path,
                              List* tlist, List* scan_clauses, Plan* outer_plan);
void begin_foreign_scan(ForeignScanState* node, int eflags);
TupleTableSlot* iterate_foreign_scan(ForeignScanState* node);
void re_scan_foreign_scan(ForeignScanState* node);
void end_foreign_scan(ForeignScanState* node);
void explain_foreign_scan(ForeignScanState* node, ExplainState* es);
}

}  // namespace ostrel
