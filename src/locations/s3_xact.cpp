// The transaction side of object-store writes: a per-backend list of
// uploads and removals, the record of them written before the commit
// record (core/s3/intent.hpp), the callbacks that make or abort them, and
// the resolution of records that dead backends left.
#include "src/locations/s3_xact.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "core/fs/intent.hpp"
#include "core/s3/intent.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/report.hpp"
#include "src/locations/object_xact.hpp"

extern "C" {
#include "access/xact.h"
#include "access/xlog.h"
}

namespace ostrel::s3 {

namespace {

constexpr std::int32_t kObjectNotInPrerequisiteState = make_sqlstate("55000");
constexpr std::string_view kWorkingPrefix = "working-";

struct Pending {
    Change change;
    SubTransactionId subxact;
};

// The record written for the commit, and the client of each of its changes.
struct Prepared {
    Intent intent;
    std::vector<std::shared_ptr<Client>> clients;
    std::optional<fs::HeldIntent> held;
};

struct Transaction {
    std::vector<Pending> changes;  // in statement order
    std::optional<Prepared> prepared;
    std::optional<fs::HeldIntent> upload_log;  // the uploads begun, for the sweep should this backend die
};

Transaction& current() {
    static Transaction transaction;
    return transaction;
}

bool callbacks_registered = false;

using ChangeKey = std::tuple<const std::string&, const std::string&, const std::string&>;
ChangeKey key_of(const Change& change) { return {change.store, change.bucket, change.key}; }

void abort_upload(const Change& change) noexcept {
    if (!change.upload_id) return;
    try {
        change.client->abort_upload(change.bucket, change.key, *change.upload_id);
    } catch (...) {
        // An upload left unfinished is invisible to readers; the store's
        // rule for unfinished uploads (or an operator) removes it.
    }
}

// Sends `changes` (each with its client in `clients`), one batch per
// client, the requests of each batch side by side.
void end_by_client(std::vector<EndingChange>& changes, const std::vector<Client*>& clients) {
    std::vector<bool> sent(changes.size(), false);
    for (std::size_t first = 0; first < changes.size(); ++first) {
        if (sent[first]) continue;
        std::vector<std::size_t> which;
        std::vector<EndingChange> batch;
        for (std::size_t i = first; i < changes.size(); ++i)
            if (!sent[i] && clients[i] == clients[first]) {
                which.push_back(i);
                batch.push_back(std::move(changes[i]));
                sent[i] = true;
            }
        struct PutBack {
            std::vector<EndingChange>& changes;
            std::vector<EndingChange>& batch;
            const std::vector<std::size_t>& which;
            ~PutBack() {
                for (std::size_t j = 0; j < which.size(); ++j) changes[which[j]] = std::move(batch[j]);
            }
        } put_back{changes, batch, which};
        clients[first]->end_changes(batch);
    }
}

// Aborts the uploads of `changes`, side by side; a failure leaves the upload
// unfinished, invisible to readers.
void abort_uploads(const std::vector<const Change*>& changes) noexcept {
    try {
        std::vector<EndingChange> aborts;
        std::vector<Client*> clients;
        for (const Change* change : changes) {
            if (!change->upload_id) continue;
            EndingChange abort;
            abort.kind = EndingChange::Kind::kAbort;
            abort.bucket = change->bucket;
            abort.key = change->key;
            abort.upload_id = *change->upload_id;
            aborts.push_back(std::move(abort));
            clients.push_back(change->client.get());
        }
        end_by_client(aborts, clients);
    } catch (...) {
        // As for one upload: left unfinished.
    }
}

// The record of the commit: every key once with its last change, in the
// order of those last changes. The uploads of earlier writes of a key are
// aborted now; they would never be completed.
Prepared record_of(const std::vector<Pending>& changes, std::uint64_t system_id, std::uint64_t transaction) {
    Prepared prepared;
    prepared.intent.system_id = system_id;
    prepared.intent.transaction = transaction;
    prepared.intent.database = MyDatabaseId;
    std::map<ChangeKey, std::size_t> last;
    for (std::size_t i = 0; i < changes.size(); ++i) last[key_of(changes[i].change)] = i;
    std::vector<const Change*> superseded;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& change = changes[i].change;
        if (last.find(key_of(change))->second != i) {
            superseded.push_back(&change);
            continue;
        }
        prepared.intent.changes.push_back(IntentChange{change.store, change.region, change.style, change.bucket,
                                                       change.key, change.upload_id, change.part_etag});
        prepared.clients.push_back(change.client);
    }
    abort_uploads(superseded);
    return prepared;
}

void resolve_for_changes(const Transaction& transaction) {
    std::vector<const Change*> seen;
    for (const Pending& entry : transaction.changes) {
        const Change& change = entry.change;
        const bool known = std::any_of(seen.begin(), seen.end(), [&](const Change* other) {
            return other->store == change.store && other->bucket == change.bucket;
        });
        if (known) continue;
        seen.push_back(&change);
        request([&] { resolve_leftovers(*change.client, change.store, change.bucket, /*writing=*/true); });
    }
}

void record_before_commit() {
    Transaction& transaction = current();
    resolve_for_changes(transaction);
    const std::uint64_t id = objects::make_commit_durable();
    const std::uint64_t system_id = pg::guarded(GetSystemIdentifier);
    transaction.prepared = record_of(transaction.changes, system_id, id);
    Prepared& prepared = *transaction.prepared;
    prepared.held = fs::write_record(kIntentKind, fs::intent_file_name(system_id, id), encode_intent(prepared.intent));
    objects::fault_point("recorded");
}

// The requests that make recorded changes: completions and removals.
std::vector<EndingChange> endings_of(const std::vector<IntentChange>& changes) {
    std::vector<EndingChange> endings;
    for (const IntentChange& change : changes) {
        EndingChange ending;
        ending.kind = change.upload_id ? EndingChange::Kind::kComplete : EndingChange::Kind::kRemove;
        ending.bucket = change.bucket;
        ending.key = change.key;
        ending.upload_id = change.upload_id.value_or(std::string());
        ending.part_etag = change.part_etag;
        endings.push_back(std::move(ending));
    }
    return endings;
}

// After the commit record, with interrupts held: the recorded changes are
// made and the record removed. Each key has one change in the record, so
// the changes do not depend on each other and go side by side. A change
// that fails leaves the record for the next backend that uses the bucket,
// and is a warning.
void apply_after_commit() noexcept {
    Transaction& transaction = current();
    try {
        objects::fault_point("committed");
        Prepared& prepared = *transaction.prepared;
        std::vector<EndingChange> endings = endings_of(prepared.intent.changes);
        std::vector<Client*> clients;
        for (const std::shared_ptr<Client>& client : prepared.clients) clients.push_back(client.get());
        end_by_client(endings, clients);
        bool all_made = true;
        for (std::size_t i = 0; i < prepared.intent.changes.size(); ++i) {
            const IntentChange& change = prepared.intent.changes[i];
            const EndingChange& ending = endings[i];
            try {
                if (!ending.made) {
                    if (ending.failure) std::rethrow_exception(ending.failure);
                    throw std::runtime_error("it was not sent");
                }
                if (!ending.upload_known)
                    report_warning("the upload of object \"" + change.key + "\" in bucket \"" + change.bucket +
                                   "\" was aborted before its transaction's commit could complete it");
            } catch (const std::exception& error) {
                all_made = false;
                report_warning("the change of object \"" + change.key + "\" in bucket \"" + change.bucket +
                               "\" of a committed transaction is not made yet: " + error.what() +
                               "; it is made when the bucket is next used");
            }
        }
        objects::fault_point("applied");
        if (all_made && prepared.held) fs::remove_record(kIntentKind, std::move(*prepared.held));
        prepared.held.reset();
    } catch (...) {
        // Only a warning could fail here; the record stays for the next user.
    }
}

void forget_all() noexcept {
    Transaction& transaction = current();
    if (transaction.upload_log) fs::remove_record(kUploadLogKind, std::move(*transaction.upload_log));
    transaction.upload_log.reset();
    transaction.prepared.reset();
    transaction.changes.clear();
}

// Notes a begun upload in the transaction's log, made on its first upload.
void log_upload(Transaction& transaction, const Change& change) {
    if (!transaction.upload_log) {
        const std::uint64_t system_id = pg::guarded(GetSystemIdentifier);
        const std::uint64_t id = objects::durable_transaction_id();
        transaction.upload_log = fs::open_record_log(kUploadLogKind, fs::intent_file_name(system_id, id));
    }
    fs::append_to_log(*transaction.upload_log,
                      encode_upload_entry({change.store, change.bucket, change.key, *change.upload_id}));
}

void abort_all() noexcept {
    Transaction& transaction = current();
    std::vector<const Change*> changes;
    try {
        for (const Pending& entry : transaction.changes) changes.push_back(&entry.change);
    } catch (...) {
        changes.clear();
        for (const Pending& entry : transaction.changes) abort_upload(entry.change);
    }
    abort_uploads(changes);
    if (transaction.prepared && transaction.prepared->held)
        fs::remove_record(kIntentKind, std::move(*transaction.prepared->held));
    forget_all();
}

void on_transaction(XactEvent event, void* /*arg*/) {
    Transaction& transaction = current();
    if (transaction.changes.empty()) {
        // Every upload was rolled back with its savepoint (and aborted):
        // the log of them goes with the transaction, never into the next.
        if (event == XACT_EVENT_COMMIT || event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT) forget_all();
        return;
    }
    switch (event) {
        case XACT_EVENT_PRE_COMMIT: pg::callback_frame([] { record_before_commit(); }); break;
        case XACT_EVENT_PRE_PREPARE:
            pg::callback_frame([] {
                throw S3Error(state::kFeatureNotSupported,
                              "cannot prepare a transaction that has written to an object-store location");
            });
            break;
        case XACT_EVENT_COMMIT:
            if (transaction.prepared) apply_after_commit();
            forget_all();
            break;
        case XACT_EVENT_ABORT:
        case XACT_EVENT_PARALLEL_ABORT: abort_all(); break;
        default: break;
    }
}

void on_subtransaction(SubXactEvent event, SubTransactionId subxact, SubTransactionId parent, void* /*arg*/) {
    objects::end_subtransaction(current().changes, event, subxact, parent, &abort_upload);
}

extern "C" void object_store_xact_callback(XactEvent event, void* arg) { on_transaction(event, arg); }

extern "C" void object_store_subxact_callback(SubXactEvent event, SubTransactionId subxact, SubTransactionId parent,
                                              void* arg) {
    on_subtransaction(event, subxact, parent, arg);
}

// A record whose transaction's outcome decides it, resolved with `client`
// (of the same store and bucket): applied when committed, its uploads
// aborted when aborted. The reason it stays, or nothing once resolved.
std::optional<std::string> resolve_record(Client& client, const std::string& store, const std::string& bucket,
                                          const Intent& intent, fs::HeldIntent record) {
    const fs::Outcome outcome = objects::transaction_outcome(intent.transaction);
    const bool only_here = std::all_of(intent.changes.begin(), intent.changes.end(), [&](const IntentChange& change) {
        return change.endpoint == store && change.bucket == bucket;
    });
    if (outcome == fs::Outcome::kAborted) {
        for (const IntentChange& change : intent.changes)
            if (change.upload_id && change.endpoint == store && change.bucket == bucket) {
                try {
                    client.abort_upload(change.bucket, change.key, *change.upload_id);
                } catch (const S3Error&) {
                    // Left unfinished: invisible to readers.
                }
            }
        fs::remove_record(kIntentKind, std::move(record));
        return std::nullopt;
    }
    if (outcome != fs::Outcome::kCommitted) return std::string("its transaction's outcome is not known");
    if (!only_here) return std::string("it also changes other buckets or stores");
    std::vector<EndingChange> endings = endings_of(intent.changes);
    client.end_changes(endings);
    for (const EndingChange& ending : endings) {
        if (ending.made) continue;
        try {
            if (ending.failure) std::rethrow_exception(ending.failure);
        } catch (const S3Error& error) {
            return std::string(error.what());
        }
        return std::string("a change was not sent");
    }
    fs::remove_record(kIntentKind, std::move(record));
    return std::nullopt;
}

}  // namespace

Change& add_change(Change change) {
    if (!callbacks_registered) {
        pg::guarded(RegisterXactCallback, &object_store_xact_callback, static_cast<void*>(nullptr));
        pg::guarded(RegisterSubXactCallback, &object_store_subxact_callback, static_cast<void*>(nullptr));
        callbacks_registered = true;
    }
    const SubTransactionId subxact = GetCurrentSubTransactionId();  // reads a variable; cannot raise
    Transaction& transaction = current();
    transaction.changes.push_back(Pending{std::move(change), subxact});
    Change& added = transaction.changes.back().change;
    // Listed for the transaction's end first: should the log fail, the
    // upload is still aborted with the transaction.
    if (added.upload_id) log_upload(transaction, added);
    return added;
}

std::map<std::string, bool> pending_under(const std::string& store, const std::string& bucket,
                                          const std::string& prefix) {
    std::map<std::string, bool> found;
    for (const Pending& entry : current().changes) {
        const Change& change = entry.change;
        if (change.store != store || change.bucket != bucket || change.key.compare(0, prefix.size(), prefix) != 0)
            continue;
        found[change.key.substr(prefix.size())] = change.upload_id.has_value();
    }
    return found;
}

// Aborts the uploads in `bucket` at `store` of the logs whose writers died
// before their transaction's end; a log whose transaction left a record of
// its commit waits until that record is resolved (the record names the
// uploads to complete). A log that names other stores or buckets too is
// kept for their users.
void sweep_upload_logs(Client& client, const std::string& store, const std::string& bucket, std::uint64_t system_id) {
    std::vector<std::string> records;
    for (const fs::FoundRecord& found : fs::list_records(kIntentKind)) records.push_back(found.name);
    for (fs::FoundRecord& found : fs::list_records(kUploadLogKind)) {
        if (found.busy || !found.bytes || !found.parsed || found.parsed->system_id != system_id) continue;
        if (std::find(records.begin(), records.end(), found.name) != records.end()) continue;
        bool only_here = true;
        for (const UploadEntry& entry : decode_upload_log(*found.bytes)) {
            if (entry.endpoint != store || entry.bucket != bucket) {
                only_here = false;
                continue;
            }
            client.abort_upload(entry.bucket, entry.key, entry.upload_id);
        }
        if (only_here) fs::remove_record(kUploadLogKind, fs::HeldIntent{fs::Fd(), found.name});
    }
}

void resolve_leftovers(Client& client, const std::string& store, const std::string& bucket, bool writing) {
    const std::uint64_t system_id = pg::guarded(GetSystemIdentifier);
    for (fs::FoundRecord& found : fs::list_records(kIntentKind)) {
        if (found.busy) continue;
        if (!found.parsed) {
            // The working file of a writer that died before its record was
            // in place: its transaction never committed.
            if (found.name.compare(0, kWorkingPrefix.size(), kWorkingPrefix) == 0)
                fs::remove_record(kIntentKind, fs::HeldIntent{fs::Fd(), found.name});
            continue;
        }
        if (found.parsed->system_id != system_id) continue;
        const std::optional<Intent> intent = found.bytes ? decode_intent(*found.bytes) : std::nullopt;
        std::optional<std::string> reason;
        if (!intent) {
            reason = "its record cannot be read";
        } else {
            const bool concerns = std::any_of(intent->changes.begin(), intent->changes.end(), [&](const auto& change) {
                return change.endpoint == store && change.bucket == bucket;
            });
            if (!concerns) continue;
            reason = resolve_record(client, store, bucket, *intent, fs::HeldIntent{fs::Fd(), found.name});
        }
        if (!reason) continue;
        std::string message = "changes of transaction " + std::to_string(found.parsed->transaction);
        message.append(" in bucket \"").append(bucket).append("\" at ").append(store).append(" are not made yet");
        if (writing) throw S3Error(kObjectNotInPrerequisiteState, message, "Reason: " + *reason + ".");
        report_warning(message + ": " + *reason);
    }
    sweep_upload_logs(client, store, bucket, system_id);
}

}  // namespace ostrel::s3
