// What the commit protocols of the object backends share on the server
// side: the outcome of a transaction by its 64-bit id, the record that keeps
// a transaction's id taken through a crash, and the fault points of crash
// tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/fs/intent.hpp"
#include "fdw_adapter/pg/base.hpp"

extern "C" {
#include "access/xact.h"
}

namespace ostrel::objects {

using fs::Outcome;

// The outcome of the transaction with the 64-bit id `value`, as this
// cluster knows it; never guessed (kUnknown for an id too old to look up or
// not of this cluster's past).
Outcome transaction_outcome(std::uint64_t value);

// The transaction's 64-bit id, kept taken through a crash: a WAL record of
// the transaction is written and flushed now. An id that no WAL record
// carries is given out again after a crash, and a record of changes named
// after it would then follow another transaction's outcome.
std::uint64_t durable_transaction_id();

// Makes the commit record durable before the transaction's changes are made
// (whatever synchronous_commit says), and the transaction's id as
// durable_transaction_id does, which it returns.
std::uint64_t make_commit_durable();

// Fault points: a superuser may name a step of a commit protocol in
// ostrel.fault_point, and the backend then dies there (SIGKILL), or with the
// suffix ":pause" logs that it reached it and waits to be stopped. Crash
// tests use them to stop a commit at each step.
bool fault_point_set(const char* step);
void fault_point(const char* step);

// A subtransaction's end for a backend's list of pending changes, each
// with the `subxact` that made it: a committed subtransaction's changes
// become its parent's; an aborted one's are dropped, `discard` called on
// each (it must not throw). True when something was dropped.
template <typename Pending, typename Discard>
bool end_subtransaction(std::vector<Pending>& list, SubXactEvent event, SubTransactionId subxact,
                        SubTransactionId parent, Discard discard) {
    if (event == SUBXACT_EVENT_COMMIT_SUB) {
        for (Pending& entry : list)
            if (entry.subxact == subxact) entry.subxact = parent;
        return false;
    }
    if (event != SUBXACT_EVENT_ABORT_SUB) return false;
    const auto kept = std::remove_if(list.begin(), list.end(), [&](const Pending& entry) {
        if (entry.subxact != subxact) return false;
        discard(entry.change);
        return true;
    });
    if (kept == list.end()) return false;
    list.erase(kept, list.end());
    return true;
}

}  // namespace ostrel::objects
