#include "src/locations/s3_xact.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/report.hpp"

namespace ostrel::s3 {

namespace {

struct Pending {
    Change change;
    SubTransactionId subxact;
};

// The changes of the current transaction, in statement order. A deque-like
// growth is not needed: changes are appended and dropped only at the ends
// of (sub)transactions.
std::vector<Pending>& changes() {
    static std::vector<Pending> list;
    return list;
}

bool callbacks_registered = false;

using ChangeKey = std::tuple<const std::string&, const std::string&, const std::string&>;
ChangeKey key_of(const Change& change) { return {change.store, change.bucket, change.key}; }

// A failure after the commit record cannot roll anything back: it is a
// warning naming the object, and the upload stays for the sweep.
void warn_unmade(const Change& change, const std::exception& error) noexcept {
    try {
        report_warning("the change of object \"" + change.key + "\" in bucket \"" + change.bucket +
                       "\" of a committed transaction could not be made: " + error.what());
    } catch (...) {
        // Only the warning failed.
    }
}

void abort_upload(const Change& change) noexcept {
    if (!change.upload_id) return;
    try {
        change.client->abort_upload(change.bucket, change.key, *change.upload_id);
    } catch (...) {
        // An upload left unfinished is invisible; the sweep of unfinished
        // uploads removes it later.
    }
}

// After the commit record, with interrupts held: each key's last change is
// made, in the order of those last changes; the uploads it replaced are
// aborted.
void apply_after_commit() noexcept {
    std::vector<Pending>& list = changes();
    std::map<ChangeKey, std::size_t> last;
    try {
        for (std::size_t i = 0; i < list.size(); ++i) last[key_of(list[i].change)] = i;
    } catch (const std::exception& error) {
        // Out of memory: nothing is made, and the uploads stay for the sweep.
        if (!list.empty()) warn_unmade(list.front().change, error);
        return;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Change& change = list[i].change;
        if (last.find(key_of(change))->second != i) {
            abort_upload(change);
            continue;
        }
        try {
            if (change.upload_id)
                change.client->complete_upload(change.bucket, change.key, *change.upload_id,
                                               {CompletedPart{1, change.part_etag}});
            else
                change.client->remove(change.bucket, change.key);
        } catch (const std::exception& error) {
            warn_unmade(change, error);
        }
    }
}

void abort_all() noexcept {
    for (const Pending& entry : changes()) abort_upload(entry.change);
}

void on_transaction(XactEvent event, void* /*arg*/) {
    if (changes().empty()) return;
    switch (event) {
        case XACT_EVENT_PRE_PREPARE:
            pg::callback_frame([] {
                throw S3Error(state::kFeatureNotSupported,
                              "cannot prepare a transaction that has written to an object-store location");
            });
            break;
        case XACT_EVENT_COMMIT:
            apply_after_commit();
            changes().clear();
            break;
        case XACT_EVENT_ABORT:
        case XACT_EVENT_PARALLEL_ABORT:
            abort_all();
            changes().clear();
            break;
        default: break;
    }
}

void on_subtransaction(SubXactEvent event, SubTransactionId subxact, SubTransactionId parent, void* /*arg*/) {
    std::vector<Pending>& list = changes();
    if (event == SUBXACT_EVENT_COMMIT_SUB) {
        for (Pending& entry : list)
            if (entry.subxact == subxact) entry.subxact = parent;
    } else if (event == SUBXACT_EVENT_ABORT_SUB) {
        const auto kept = std::remove_if(list.begin(), list.end(), [subxact](const Pending& entry) {
            if (entry.subxact != subxact) return false;
            abort_upload(entry.change);
            return true;
        });
        list.erase(kept, list.end());
    }
}

extern "C" void object_store_xact_callback(XactEvent event, void* arg) { on_transaction(event, arg); }

extern "C" void object_store_subxact_callback(SubXactEvent event, SubTransactionId subxact, SubTransactionId parent,
                                              void* arg) {
    on_subtransaction(event, subxact, parent, arg);
}

}  // namespace

Change& add_change(Change change) {
    if (!callbacks_registered) {
        pg::guarded(RegisterXactCallback, &object_store_xact_callback, static_cast<void*>(nullptr));
        pg::guarded(RegisterSubXactCallback, &object_store_subxact_callback, static_cast<void*>(nullptr));
        callbacks_registered = true;
    }
    const SubTransactionId subxact = GetCurrentSubTransactionId();  // reads a variable; cannot raise
    std::vector<Pending>& list = changes();
    list.push_back(Pending{std::move(change), subxact});
    return list.back().change;
}

std::map<std::string, bool> pending_under(const std::string& store, const std::string& bucket,
                                          const std::string& prefix) {
    std::map<std::string, bool> found;
    for (const Pending& entry : changes()) {
        const Change& change = entry.change;
        if (change.store != store || change.bucket != bucket || change.key.compare(0, prefix.size(), prefix) != 0)
            continue;
        found[change.key.substr(prefix.size())] = change.upload_id.has_value();
    }
    return found;
}

}  // namespace ostrel::s3
