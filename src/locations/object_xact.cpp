#include "src/locations/object_xact.hpp"

#include <csignal>
#include <cstring>
#include <string>

#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/report.hpp"
#include "src/guc.hpp"

namespace ostrel::objects {

namespace {

struct StatusCall {
    Datum result;
    bool is_null;
};

}  // namespace

Outcome transaction_outcome(std::uint64_t value) {
    const FullTransactionId id = FullTransactionIdFromU64(value);
    // Not of this cluster's past (restored from elsewhere, or reset): never
    // guessed. Checked first, as the status function raises an error for it.
    if (!FullTransactionIdPrecedes(id, pg::guarded(ReadNextFullTransactionId))) return Outcome::kUnknown;
    StatusCall call{Datum(0), true};
    pg::guarded(
        [](Datum argument, StatusCall* out) {
            LOCAL_FCINFO(fcinfo, 1);
            InitFunctionCallInfoData(*fcinfo, nullptr, 1, InvalidOid, nullptr, nullptr);
            fcinfo->args[0].value = argument;
            fcinfo->args[0].isnull = false;
            out->result = pg_xact_status(fcinfo);
            out->is_null = fcinfo->isnull;
        },
        FullTransactionIdGetDatum(id), &call);
    // Null: too old to be looked up any more.
    if (call.is_null) return Outcome::kUnknown;
    const std::string status = pg::take_text(
        pg::guarded([](Datum value) { return text_to_cstring(DatumGetTextPP(value)); }, call.result), "status");
    if (status == "committed") return Outcome::kCommitted;
    if (status == "aborted") return Outcome::kAborted;
    if (status == "in progress") return Outcome::kInProgress;
    return Outcome::kUnknown;
}

std::uint64_t make_commit_durable() {
    pg::guarded(ForceSyncCommit);
    const FullTransactionId id = pg::guarded(GetTopFullTransactionId);
    // (A transactional message is not flushed by the call itself.)
    pg::guarded(
        [] { XLogFlush(LogLogicalMessage("ostrel", "object changes", sizeof "object changes" - 1, true, true)); });
    return U64FromFullTransactionId(id);
}

bool fault_point_set(const char* step) {
    const char* setting = FAULT_POINT;
    if (setting == nullptr || setting[0] == '\0') return false;
    const std::size_t length = std::strlen(step);
    return std::strncmp(setting, step, length) == 0 &&
           (setting[length] == '\0' || std::strcmp(setting + length, ":pause") == 0);
}

void fault_point(const char* step) {
    if (!fault_point_set(step)) return;
    if (FAULT_POINT[std::strlen(step)] == '\0') std::raise(SIGKILL);
    report(LOG, sqlstate::kSuccess, (std::string("ostrel: paused at fault point ") + step).c_str(), nullptr);
    for (;;) pg::guarded(pg_usleep, 10000L);
}

}  // namespace ostrel::objects
