/*
 * Answers three questions for the commit protocols and serves one listing. It reports how a
 * transaction ended by calling the server's own pg_xact_status. It makes a transaction's id, and
 * optionally its commit, durable by flushing a WAL record. It also runs the fault points named by
 * FAULT_POINT. The second half is a set-returning function that checks the caller's role, fills a
 * materialized tuplestore, and walks filesystem and object-store records of this cluster through
 * PendingRows.
 */
#include "src/locations/object_xact.hpp"

#include <array>
#include <csignal>
#include <cstring>
#include <string>

#include "core/s3/intent.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/report.hpp"
#include "src/guc.hpp"

extern "C" {
#include "access/xact.h"
#include "access/xlog.h"
#include "catalog/pg_authid.h"
#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/execnodes.h"
#include "replication/message.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/tuplestore.h"
#include "utils/xid8.h"
}

namespace ostrel::objects {

namespace {

// Carries the status function's result and null flag out of the guarded lambda, which can only
// write through the pointer it is given.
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
            // Builds a one-argument call frame on the stack so pg_xact_status is called directly,
            // with no function lookup, no flinfo and no collation.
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
    // Only the three statuses below are recognised; any other text maps to kUnknown.
    const std::string status = pg::take_text(
        pg::guarded([](Datum value) { return text_to_cstring(DatumGetTextPP(value)); }, call.result), "status");
    if (status == "committed") return Outcome::kCommitted;
    if (status == "aborted") return Outcome::kAborted;
    if (status == "in progress") return Outcome::kInProgress;
    return Outcome::kUnknown;
}

std::uint64_t durable_transaction_id() {
    // GetTopFullTransactionId assigns an id if the transaction has none yet. The message length
    // leaves out the terminating NUL (sizeof 15 - 1 = 14 bytes).
    const FullTransactionId id = pg::guarded(GetTopFullTransactionId);
    // (A transactional message is not flushed by the call itself.)
    pg::guarded(
        [] { XLogFlush(LogLogicalMessage("ostrel", "object changes", sizeof "object changes" - 1, true, true)); });
    return U64FromFullTransactionId(id);
}

std::uint64_t make_commit_durable() {
    // Forcing a synchronous commit covers only the commit record; the id is made durable
    // separately by the call below.
    pg::guarded(ForceSyncCommit);
    return durable_transaction_id();
}

// Matches only the exact step or the step followed by ":pause". For step "recorded", the values
// "recorded" and "recorded:pause" match, while "recordedx" and "record" do not.
bool fault_point_set(const char* step) {
    const char* setting = FAULT_POINT;
    if (setting == nullptr || setting[0] == '\0') return false;
    const std::size_t length = std::strlen(step);
    return std::strncmp(setting, step, length) == 0 &&
           (setting[length] == '\0' || std::strcmp(setting + length, ":pause") == 0);
}

void fault_point(const char* step) {
    if (!fault_point_set(step)) return;
    // The byte after the step is NUL for a kill. Otherwise it is the start of ":pause", as
    // fault_point_set has already checked. SIGKILL ends the backend at once, so no transaction-end
    // callback runs.
    if (FAULT_POINT[std::strlen(step)] == '\0') std::raise(SIGKILL);
    report(LOG, sqlstate::kSuccess, (std::string("ostrel: paused at fault point ") + step).c_str(), nullptr);
    // Sleeps 10 ms per pass and never returns normally.
    for (;;) pg::guarded(pg_usleep, 10000L);
}

}  // namespace ostrel::objects

// ---------------------------------------------------------------------------
// The view ostrel.pending_object_changes: the records of changes of this
// cluster, one row per change (one row without a change for a record that
// cannot be read, or whose writer is making it right now). Filesystem
// changes name their root and directory; object-store changes their
// endpoint and bucket.

namespace ostrel::objects {
namespace {

// Gives the same words transaction_outcome recognises; kUnknown falls through to "unknown".
const char* outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::kCommitted: return "committed";
        case Outcome::kAborted: return "aborted";
        case Outcome::kInProgress: return "in progress";
        case Outcome::kUnknown: break;
    }
    return "unknown";
}

// Copies the bytes into a server text value, so the source string need not outlive the datum.
Datum text_datum(const std::string& text) {
    return PointerGetDatum(pg::guarded(cstring_to_text_with_len, text.data(), static_cast<int>(text.size())));
}

// One change as a row: where (root or endpoint), directory (or bucket), key
// and what.
struct ChangeRow {
    // References into the change being listed; a row is valid only during the put call made for
    // it.
    const std::string& place;
    const std::string& directory;
    const std::string& key;
    bool written;
};

class PendingRows {
public:
    // Must be constructed after InitMaterializedSRF has filled resultinfo with the tuplestore and
    // its descriptor.
    explicit PendingRows(FunctionCallInfo fcinfo) : result_(reinterpret_cast<ReturnSetInfo*>(fcinfo->resultinfo)) {}

    // The rows of one record: its changes, or one row without a change.
    template <typename Intent, typename Row>
    void add(const fs::IntentName& name, bool busy, const std::optional<Intent>& intent, Row row_of) {
        // A busy record skips the outcome lookup. Otherwise an unreadable record shows its outcome
        // plus a suffix, such as "committed, unreadable".
        std::string state = busy ? "being made" : outcome_text(transaction_outcome(name.transaction));
        if (!busy && !intent) state += ", unreadable";
        // Columns 1 and 2 are set once per record and shared by all its rows; their null flags
        // stay false throughout.
        values_[1] = FullTransactionIdGetDatum(FullTransactionIdFromU64(name.transaction));
        values_[2] = text_datum(state);
        if (!intent || intent->changes.empty()) {
            put(nullptr);
            return;
        }
        for (const auto& change : intent->changes) {
            const ChangeRow row = row_of(change);
            put(&row);
        }
    }

private:
    void put(const ChangeRow* row) {
        // Column order is 0 place, 1 transaction, 2 state, 3 directory, 4 key, 5 kind. Values left
        // over from an earlier row are hidden by these null flags.
        nulls_[0] = nulls_[3] = nulls_[4] = nulls_[5] = row == nullptr;
        if (row != nullptr) {
            values_[0] = text_datum(row->place);
            values_[3] = text_datum(row->directory);
            values_[4] = text_datum(row->key);
            values_[5] = text_datum(row->written ? "write" : "remove");
        }
        pg::guarded(tuplestore_putvalues, result_->setResult, result_->setDesc, values_.data(), nulls_.data());
    }

    ReturnSetInfo* result_;
    std::array<Datum, 6> values_{};
    std::array<bool, 6> nulls_{};
};

Datum pending_rows(FunctionCallInfo fcinfo) {
    // Checked before the tuplestore is set up, so a refused caller gets no partial result.
    if (!pg::guarded(has_privs_of_role, GetUserId(), static_cast<Oid>(ROLE_PG_READ_SERVER_FILES)))
        throw ObjectError(state::kInsufficientPrivilege, "permission denied to list pending object changes",
                          std::string("Only roles with privileges of the \"pg_read_server_files\" role may list "
                                      "them."));
    pg::guarded(InitMaterializedSRF, fcinfo, static_cast<bits32>(0));
    PendingRows rows(fcinfo);
    // Records of other clusters are skipped, so another cluster's transaction ids are never looked
    // up here.
    const std::uint64_t system_id = pg::guarded(GetSystemIdentifier);
    for (const fs::FoundIntent& found : fs::list_intents()) {
        if (!found.parsed || found.parsed->system_id != system_id) continue;
        rows.add(*found.parsed, found.busy, found.intent, [](const fs::IntentChange& change) {
            // A filesystem change with a temporary name is a write; one without is a removal.
            return ChangeRow{change.root, change.table, change.key, change.temp_name.has_value()};
        });
    }
    for (const fs::FoundRecord& found : fs::list_records(s3::kIntentKind)) {
        if (!found.parsed || found.parsed->system_id != system_id) continue;
        // Object-store records arrive as raw bytes. Missing bytes or a failed decode give no
        // intent, which add shows as unreadable.
        const std::optional<s3::Intent> intent = found.bytes ? s3::decode_intent(*found.bytes) : std::nullopt;
        rows.add(*found.parsed, found.busy, intent, [](const s3::IntentChange& change) {
            // An object-store change with an upload id is a write; one without is a removal.
            return ChangeRow{change.endpoint, change.bucket, change.key, change.upload_id.has_value()};
        });
    }
    // The rows are already in the tuplestore; in materialize mode the returned datum is ignored.
    return Datum(0);
}

}  // namespace
}  // namespace ostrel::objects

extern "C" {
PG_FUNCTION_INFO_V1(ostrel_pending_object_changes);
Datum ostrel_pending_object_changes(PG_FUNCTION_ARGS) {
    return ostrel::pg::callback_frame([fcinfo] { return ostrel::objects::pending_rows(fcinfo); });
}
}
