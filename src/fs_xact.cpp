// The transaction side of filesystem writes: a per-backend list of staged
// changes and the transaction callbacks that make or drop them.
#include "fs_xact.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "../fdw_adapter/guard.hpp"

namespace ostrel::fs {

namespace {

struct Pending {
    StagedChange change;
    SubTransactionId subxact;
};

// Changes of the current transaction, oldest first. A backend runs one
// transaction at a time, so one list is enough.
std::vector<Pending>& pending() {
    static std::vector<Pending> list;
    return list;
}

void discard_all() noexcept {
    for (const Pending& entry : pending()) discard_change(entry.change);
    pending().clear();
}

// Makes every change, oldest first; a change made is taken off the list at
// once, so that when one fails the abort that follows drops only the rest.
void commit_all() {
    std::vector<Pending>& list = pending();
    std::size_t done = 0;
    try {
        for (; done < list.size(); ++done) apply_change(list[done].change);
    } catch (...) {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(done));
        throw;
    }
    list.clear();
}

void on_transaction(XactEvent event, void* /*arg*/) {
    switch (event) {
        case XACT_EVENT_PRE_COMMIT:
            if (!pending().empty()) pg::callback_frame([] { commit_all(); });
            break;
        case XACT_EVENT_PRE_PREPARE:
            if (!pending().empty())
                pg::callback_frame([] {
                    throw FsError(state::kFeatureNotSupported,
                                  "cannot prepare a transaction that has written to a filesystem location");
                });
            break;
        case XACT_EVENT_ABORT:
        case XACT_EVENT_PARALLEL_ABORT:
        case XACT_EVENT_COMMIT:  // nothing is left after a commit; a stray entry goes
            discard_all();
            break;
        default:
            break;
    }
}

void on_subtransaction(SubXactEvent event, SubTransactionId subxact, SubTransactionId parent, void* /*arg*/) {
    std::vector<Pending>& list = pending();
    if (event == SUBXACT_EVENT_COMMIT_SUB) {
        for (Pending& entry : list)
            if (entry.subxact == subxact) entry.subxact = parent;
    } else if (event == SUBXACT_EVENT_ABORT_SUB) {
        // Moves only, no allocation: nothing here can throw into the server.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [subxact](const Pending& entry) {
                                      if (entry.subxact != subxact) return false;
                                      discard_change(entry.change);
                                      return true;
                                  }),
                   list.end());
    }
}

extern "C" void filesystem_xact_callback(XactEvent event, void* arg) { on_transaction(event, arg); }

extern "C" void filesystem_subxact_callback(SubXactEvent event, SubTransactionId subxact,
                                            SubTransactionId parent, void* arg) {
    on_subtransaction(event, subxact, parent, arg);
}

}  // namespace

void add_pending_change(StagedChange change) {
    static bool registered = false;
    if (!registered) {
        pg::guarded(RegisterXactCallback, &filesystem_xact_callback, static_cast<void*>(nullptr));
        pg::guarded(RegisterSubXactCallback, &filesystem_subxact_callback, static_cast<void*>(nullptr));
        registered = true;
    }
    const SubTransactionId subxact = GetCurrentSubTransactionId();  // reads a field; cannot raise
    std::vector<Pending>& list = pending();
    try {
        // Room for the new entry made first, so that push_back cannot fail
        // after the change is owned by nobody; doubled, so that staging
        // stays amortised constant time however many rows one transaction
        // writes.
        if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(16, 2 * list.capacity()));
    } catch (...) {
        discard_change(change);
        throw;
    }
    list.push_back(Pending{std::move(change), subxact});
}

}  // namespace ostrel::fs
