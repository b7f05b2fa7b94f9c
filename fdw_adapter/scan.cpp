// Foreign scans: the three planning callbacks that build the scan state and
// the plan that carries it, and the five executor callbacks that start the
// wrapper, return its rows and print the analysis in EXPLAIN.
// The callbacks appear in the order the server calls them.
#include "fdw_adapter/scan.hpp"

#include <cstdlib>
#include <string>

#include "core/known_options.hpp"
#include "core/text_form.hpp"
#include "fdw_adapter/catalog_cache.hpp"
#include "fdw_adapter/datum.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/instance.hpp"
#include "fdw_adapter/memctx.hpp"
#include "fdw_adapter/options.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/plan_state.hpp"
#include "fdw_adapter/qual.hpp"
#include "fdw_adapter/report.hpp"
#include "fdw_adapter/row_storer.hpp"
#include "fdw_adapter/scan_scope.hpp"
#include "fdw_adapter/slot_access.hpp"
#include "fdw_adapter/sort.hpp"
#include "fdw_adapter/target_columns.hpp"
#include "fdw_adapter/wrapper_run.hpp"

extern "C" {
#include "commands/explain_format.h"
#include "commands/explain_state.h"
#include "executor/executor.h"
#include "executor/tuptable.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "nodes/params.h"
#include "nodes/pathnodes.h"
#include "nodes/pg_list.h"
#include "nodes/primnodes.h"
#include "optimizer/pathnode.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "utils/rel.h"
}

namespace ostrel {

inline constexpr const char* kScanMemCtxPrefix = "Dizuvori_scan_";
inline constexpr const char* kExplainLabel = "Dizuvori";

std::optional<Limit> limit_from_query(const Query* query) {
    if (query->groupClause != NIL || query->hasAggs) return std::nullopt;
    const Node* count = query->limitCount;
    if (count == nullptr || !IsA(count, Const) || reinterpret_cast<const Const*>(count)->constisnull)
        return std::nullopt;
    Limit limit;
    limit.count = DatumGetInt64(reinterpret_cast<const Const*>(count)->constvalue);
    const Node* offset = query->limitOffset;
    if (offset != nullptr && IsA(offset, Const) && !reinterpret_cast<const Const*>(offset)->constisnull)
        limit.offset = DatumGetInt64(reinterpret_cast<const Const*>(offset)->constvalue);
    return limit;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters only: the backend's LC_CTYPE is the database's, and in some
// locales (Turkish) the C library does not lower-case 'I' to 'i'.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != word[i]) return false;
    return true;
}

// True when `text` has exactly the accepted syntax. strtod alone would also
// take leading blanks, hexadecimal numbers and a trailing remainder.
bool is_startup_cost_syntax(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::string_view unsigned_part = text.substr(i);
    if (equals_ignoring_case(unsigned_part, "inf") || equals_ignoring_case(unsigned_part, "infinity") ||
        equals_ignoring_case(unsigned_part, "nan"))
        return true;
    size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

}  // namespace

std::optional<double> parse_startup_cost(std::string_view text) {
    if (!is_startup_cost_syntax(text)) return std::nullopt;
    // The backend's LC_NUMERIC is always "C", so the decimal point is '.'.
    // An exponent beyond the double range reads as an infinity.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

namespace {

// The storage of the conditions, columns and sort keys of the scan state
// destroyed last, emptied, for the next planning to fill: a backend that
// plans one query after another then allocates and frees none of it. Only
// storage for a modest number of elements is kept.
struct SpareBuffers {
    std::vector<Qual> quals;
    std::vector<Column> tgts;
    std::vector<Sort> sorts;
};
SpareBuffers spare_buffers;

constexpr std::size_t kMaxSpareElements = 64;

template <typename T>
void keep_spare(std::vector<T>& spare, std::vector<T>& used) noexcept {
    if (used.capacity() > kMaxSpareElements || used.capacity() <= spare.capacity()) return;
    used.clear();
    spare.swap(used);
}

}  // namespace

FdwState::~FdwState() {
    keep_spare(spare_buffers.quals, quals);
    keep_spare(spare_buffers.tgts, tgts);
    keep_spare(spare_buffers.sorts, sorts);
}

namespace {

FdwState* planned_state(const RelOptInfo* baserel) {
    auto* state = static_cast<FdwState*>(baserel->fdw_private);
    ensure(state != nullptr, "the relation carries no scan state (fdw_private is null)");
    return state;
}

}  // namespace

// One execution of a scan plan: what begin_foreign_scan sets up for this run
// of the plan alone. Runs of one plan can overlap: a PL/pgSQL function whose
// loop over a cached query calls itself starts the same plan again while the
// outer loop is still reading it, and two cursors of one cached plan are read
// in turns. The wrapper instance holds the scan's position, so each
// overlapping run needs its own.
//
// Lifetime: bound to the executor's query memory (es_query_cxt) by
// begin_foreign_scan, as every run is (wrapper_run.hpp). The node's
// fdw_state points here.
struct ScanExecution : WrapperRun<FdwState> {
    // This run's copy of the state's conditions with its parameter values,
    // made only when a condition has a parameter: another run of the plan
    // may fill in other values while this one still scans. Without
    // parameters the state's conditions never change after planning and are
    // used as they are.
    std::optional<std::vector<Qual>> own_quals;
    Row row;
    std::optional<RowStorer> storer;  // from the run's first row on

    // The conditions as handed to the wrapper and shown by EXPLAIN.
    const std::vector<Qual>& quals() const { return own_quals ? *own_quals : state->quals; }
};

namespace {

ScanExecution& executing(const ForeignScanState* node) {
    auto* execution = static_cast<ScanExecution*>(node->fdw_state);
    ensure(execution != nullptr, "the scan node carries no scan state (fdw_state is null)");
    ensure(execution->wrapper != nullptr, "the scan node's wrapper has not begun a scan");
    return *execution;
}

// Puts the values of the query's parameters into the conditions that refer
// to them. The conditions are those of the shared state, so EXPLAIN and later
// executions of the plan see the latest values.
//
// Several conditions may name the same parameter (a > $1 AND a <> $1), so
// their count says nothing about the list: only each id is checked.
void apply_parameter_values(FdwState& state, ParamListInfo params) {
    for (Qual& qual : state.quals) {
        if (!qual.param) continue;
        const std::size_t id = qual.param->id;
        if (id < 1 || id > static_cast<std::size_t>(params->numParams))
            throw InternalFailure("parameter $" + std::to_string(id) + " of a condition is outside the " +
                                  std::to_string(params->numParams) + " parameters of the query");
        // A list with a fetch hook (PL/pgSQL's) fills its entries only on
        // demand and may not even allocate them; read it as the executor does.
        ParamExternData workspace{};
        const ParamExternData* entry =
            params->paramFetch != nullptr
                ? pg::guarded(params->paramFetch, params, static_cast<int>(id), false, &workspace)
                : &params->params[id - 1];
        // A parameter of a domain type (a PL/pgSQL argument, a prepared
        // statement's parameter) holds a value of the domain's base type.
        std::optional<Cell> cell;
        if (entry != nullptr && OidIsValid(entry->ptype) && !entry->isnull)
            cell = cell_from_datum(entry->value, false, cell_type_of(entry->ptype));
        // Without a cell (a NULL, or a type without a cell form) the condition
        // goes back to its planning-time placeholder and is marked as having
        // no known operand, so that no wrapper skips rows by it: keeping the
        // value of an earlier execution would hand the wrapper an operand this
        // execution does not have, and the placeholder is no operand at all.
        qual.value = cell ? Value(std::move(*cell)) : Value(Cell(kParamPlaceholder));
        qual.operand_unknown = !cell;
    }
}

bool has_parameter(const std::vector<Qual>& quals) {
    for (const Qual& qual : quals)
        if (qual.param) return true;
    return false;
}

// The text format prints one "Dizuvori" line per entry. The structured
// formats (JSON, YAML, XML) get one "Dizuvori" property whose value is the
// list of entries: a key repeated within one object would leave JSON readers
// with only one of them.
void explain_lines(ExplainState* es, const std::vector<std::string>& lines) {
    if (es->format == EXPLAIN_FORMAT_TEXT) {
        for (const std::string& line : lines) pg::guarded(ExplainPropertyText, kExplainLabel, line.c_str(), es);
        return;
    }
    List* items = NIL;
    for (const std::string& line : lines)
        items = pg::guarded(lappend, items, static_cast<void*>(pg::guarded(pstrdup, line.c_str())));
    pg::guarded(ExplainPropertyList, kExplainLabel, items, es);
}

}  // namespace

// ---------------------------------------------------------------------------
// The callbacks, in the order the server calls them. Each runs its body in
// the callback frame.

// Planning.

// GetForeignRelSize: the first callback for a scanned foreign relation.
// Builds the scan state (wrapper, conditions, columns, sort keys, limit, table
// options) and estimates 0 rows of width 0; the state goes to fdw_private.
void get_foreign_rel_size(PlannerInfo* root, RelOptInfo* baserel, Oid foreign_table_id) {
    pg::callback_frame([&] {
        trace("get_foreign_rel_size");
        MemoryContext scan_ctx = refresh_table_memctx(kScanMemCtxPrefix, foreign_table_id);
        const ForeignTableEntry table = foreign_table_entry(foreign_table_id);

        auto state = std::make_shared<FdwState>();
        state->wrapper = create_fdw_instance_from_server_id(table.server_id);
        state->scan_ctx = scan_ctx;
        state->quals = extract_quals(root, baserel, foreign_table_id, std::move(spare_buffers.quals));
        bool whole_row = false;
        state->tgts = extract_target_columns(root, baserel, std::move(spare_buffers.tgts), &whole_row);
        state->sorts = extract_sorts(root, baserel, foreign_table_id, std::move(spare_buffers.sorts));
        state->limit = limit_from_query(root->parse);
        state->scope = analyse_scan_scope(root, baserel, state->quals, state->sorts, whole_row);
        state->options = table_options_or_raise(table);

        baserel->rows = 0;
        baserel->reltarget->width = 0;

        hold_in_context(scan_ctx, state);
        state->planner_context = CurrentMemoryContext;
        state->planner_holder = hold_in_context(CurrentMemoryContext, state);
        baserel->fdw_private = state.get();
    });
}

// GetForeignPaths: offers the one access path, costed from the table
// option "startup_cost" plus one unit per estimated row. A relation that
// refers to columns of other relations (a LATERAL sub-select whose output
// the scan computes through placeholders) is scanned anew for every row of
// those relations: the path requires them as outer relations.
void get_foreign_paths(PlannerInfo* root, RelOptInfo* baserel, Oid /*foreign_table_id*/) {
    pg::callback_frame([&] {
        trace("get_foreign_paths");
        const FdwState* state = planned_state(baserel);
        Cost startup_cost = 0;
        if (auto option = state->options->find(option_name::kStartupCost); option != state->options->end()) {
            std::optional<double> parsed = parse_startup_cost(option->second);
            if (!parsed) report_error(sqlstate::kInternalError, "invalid option startup_cost: " + option->second);
            startup_cost = *parsed;
        }
        const Cost total_cost = startup_cost + baserel->rows;
        pg::guarded(
            [](PlannerInfo* planner, RelOptInfo* rel, Cost startup, Cost total) {
                ForeignPath* path = create_foreignscan_path(planner, rel, nullptr, rel->rows, 0, startup, total, NIL,
                                                            rel->lateral_relids, nullptr, NIL, NIL);
                add_path(rel, reinterpret_cast<Path*>(path));
            },
            root, baserel, startup_cost, total_cost);
    });
}

// GetForeignPlan: makes the ForeignScan node. Every clause stays in its qual list
// for the executor to check; the private list carries the state and keeps
// it alive as long as this plan and its copies (plan_state.hpp). The list
// is made in the planner's current context, like the rest of the plan: a
// list in the scan context would go with the next planning of the table
// while this plan may still be cached or running.
ForeignScan* get_foreign_plan(PlannerInfo* /*root*/, RelOptInfo* baserel, Oid /*foreign_table_id*/,
                              ForeignPath* /*best_path*/, List* tlist, List* scan_clauses, Plan* outer_plan) {
    return pg::callback_frame([&] {
        trace("get_foreign_plan");
        FdwState* state = planned_state(baserel);
        // The plan is made in the memory the relation was planned in, which
        // already holds a reference: the plan's node takes that one over.
        StateHolder* holder = state->planner_context == CurrentMemoryContext
                                  ? state->planner_holder
                                  : hold_in_context(CurrentMemoryContext, state->shared_from_this());
        const PlanStateRef ref = plan_state_ref(holder);
        return pg::guarded(
            [](List* targets, List* clauses, Index relid, const PlanStateRef* state_ref, Plan* outer) {
                return make_foreignscan(targets, extract_actual_clauses(clauses, false), relid, NIL,
                                        state_private_list(*state_ref), NIL, NIL, outer);
            },
            tlist, scan_clauses, baserel->relid, &ref, outer_plan);
    });
}

// Execution.

// BeginForeignScan: the executor initialises the node (EXPLAIN without
// ANALYZE too). Fills parameter values into the conditions and, unless only
// explaining, starts the wrapper's scan; leaves the run's ScanExecution in
// fdw_state, built in the query's memory.
void begin_foreign_scan(ForeignScanState* node, int eflags) {
    pg::callback_frame([&] {
        trace("begin_foreign_scan");
        const auto* plan = reinterpret_cast<const ForeignScan*>(node->ss.ps.plan);
        auto* state = state_from_private_list<FdwState>(plan->fdw_private);
        ParamListInfo params = node->ss.ps.state->es_param_list_info;
        if (params != nullptr && !state->quals.empty()) apply_parameter_values(*state, params);
        // Bound to the query's memory before the wrapper is touched: the
        // wrapper may keep the conditions it is handed, so the run never moves.
        auto* execution = construct_in_context<ScanExecution>(node->ss.ps.state->es_query_cxt);
        execution->state = state->shared_from_this();
        if (has_parameter(state->quals)) execution->own_quals = state->quals;
        if ((eflags & EXEC_FLAG_EXPLAIN_ONLY) == 0) {
            try {
                Relation relation = node->ss.ss_currentRelation;
                execution->take_wrapper(RelationGetRelid(relation));
                execution->wrapper->set_scan_scope(state->scope);
                // Reads variables; cannot raise.
                execution->wrapper->set_checked_user(OidIsValid(plan->checkAsUser) ? plan->checkAsUser : GetUserId());
                execution->begun = true;
                execution->wrapper->begin_scan(execution->quals(), state->tgts, state->sorts, state->limit,
                                               *state->options);
            } catch (...) {
                // The failed run gives up its wrapper at once, with whatever
                // the failed begin left open; the rest goes with the
                // query's memory.
                execution->abandon();
                execution->release_wrapper();
                execution->own_wrapper.reset();
                throw;
            }
        }
        node->fdw_state = execution;
    });
}

// IterateForeignScan: the next row, once per fetch. An empty slot ends the
// scan; it stays empty unless the wrapper returns a row.
TupleTableSlot* iterate_foreign_scan(ForeignScanState* node) {
    return pg::callback_frame([&] {
        TupleTableSlot* slot = node->ss.ss_ScanTupleSlot;
        exec_clear_tuple(slot);
        ScanExecution& execution = executing(node);
        // Made at the first fetch: a scan whose wrapper never names its
        // columns nor returns a row (every StorageFdw scan) needs no map of
        // the slot's columns.
        if (!execution.storer) execution.storer.emplace(slot->tts_tupleDescriptor, execution.wrapper->row_columns());
        RowStorer& storer = *execution.storer;
        if (storer.writes_by_position()) {
            storer.begin_row(slot);
            if (execution.wrapper->write_row(storer)) storer.end_row();
            return slot;
        }
        execution.row.clear();
        if (!execution.wrapper->next_row(execution.row)) return slot;
        storer.store(execution.row, slot);
        return slot;
    });
}

// ReScanForeignScan: the scan restarts from the beginning (for example as
// the inner side of a nested loop).
void re_scan_foreign_scan(ForeignScanState* node) {
    pg::callback_frame([&] {
        trace("re_scan_foreign_scan");
        executing(node).wrapper->re_scan();
    });
}

// EndForeignScan: executor shutdown. The run's wrapper ends its scan and the
// state's wrapper is free for the next run; the state stays, as the plan may
// run again.
void end_foreign_scan(ForeignScanState* node) {
    pg::callback_frame([&] {
        trace("end_foreign_scan");
        auto* execution = static_cast<ScanExecution*>(node->fdw_state);
        if (execution == nullptr || execution->wrapper == nullptr) return;
        execution->wrapper->end_scan();
        execution->begun = false;
        execution->release_wrapper();
    });
}

// ExplainForeignScan: EXPLAIN prints the analysis as four "Dizuvori"
// entries of the node, and under ANALYZE the lines of the wrapper that ran
// the scan after them.
void explain_foreign_scan(ForeignScanState* node, ExplainState* es) {
    pg::callback_frame([&] {
        trace("explain_foreign_scan");
        const auto* execution = static_cast<const ScanExecution*>(node->fdw_state);
        if (execution == nullptr) return;
        const FdwState& state = *execution->state;
        std::vector<std::string> lines{"quals = " + to_text(execution->quals()), "tgts = " + to_text(state.tgts),
                                       "sorts = " + to_text(state.sorts), "limit = " + to_text(state.limit)};
        if (es->analyze && execution->wrapper != nullptr)
            for (std::string& line : execution->wrapper->explain_lines()) lines.push_back(std::move(line));
        explain_lines(es, lines);
    });
}

}  // namespace ostrel
