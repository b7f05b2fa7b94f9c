// The transaction side of filesystem writes: a per-backend list of staged
// changes, the transaction callbacks that record, make or drop them, the
// resolution of intents that dead backends left, and the view of what is
// pending.
#include "src/locations/fs_xact.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "core/fs/confine.hpp"
#include "core/fs/intent.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/report.hpp"
#include "src/guc.hpp"
#include "src/locations/object_xact.hpp"

extern "C" {
#include "access/xact.h"
#include "access/xlog.h"
#include "miscadmin.h"
#include "storage/lock.h"
}

namespace ostrel::fs {

namespace {

using objects::fault_point;
using objects::fault_point_set;
using objects::transaction_outcome;

constexpr std::int32_t kObjectNotInPrerequisiteState = make_sqlstate("55000");
// The advisory lock class of roots being committed to; user advisory locks
// use 1 and 2.
constexpr std::uint16_t kRootLockClass = 0x6f73;

struct Pending {
    StagedChange change;
    SubTransactionId subxact;
};

// The transaction's changes as recorded for its commit.
struct Prepared {
    std::vector<std::shared_ptr<const TableDir>> tables;  // keep the roots open
    Intent intent;
    std::optional<HeldIntent> held;
};

// The backend's one transaction: its changes (oldest first), an index of
// their keys for the checks of later statements, and the intent written for
// its commit.
struct Transaction {
    std::vector<Pending> changes;
    std::map<std::string, bool> last_change;  // identity of the key -> written (true) or removed
    std::optional<Prepared> prepared;
};

Transaction& current() {
    static Transaction transaction;
    return transaction;
}

// The identity of a root: its device and inode.
std::string root_identity(const TableDir& table) {
    return std::to_string(table.root_device) + ":" + std::to_string(table.root_inode);
}

// Where keys of the table begin in the index: the root's identity, a NUL
// byte (which no path holds) and the table's directory below the root.
std::string table_prefix(const TableDir& table) {
    std::string prefix = root_identity(table) + '\0' + table.below_path;
    if (!table.below_path.empty()) prefix += '/';
    return prefix;
}

void index_change(Transaction& transaction, const StagedChange& change) {
    transaction.last_change[table_prefix(*change.table) + change.key] = change.temp_name.has_value();
}

void rebuild_index(Transaction& transaction) {
    transaction.last_change.clear();
    for (const Pending& entry : transaction.changes) index_change(transaction, entry.change);
}

// ---------------------------------------------------------------------------
// Commit.

// The transaction's changes as one intent: every key once, with its last
// change (so that applying again after a crash cannot undo a later change of
// the same key), in the order of those last changes. The temporaries of
// earlier writes of a key are dropped now.
Prepared record_of(const std::vector<Pending>& changes, std::uint64_t system_id, std::uint64_t transaction) {
    Prepared prepared;
    prepared.intent.system_id = system_id;
    prepared.intent.transaction = transaction;
    prepared.intent.database = MyDatabaseId;
    std::map<std::string, std::size_t> last;  // identity of the key -> index of its last change
    std::vector<std::string> identities;
    identities.reserve(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        identities.push_back(table_prefix(*changes[i].change.table) + changes[i].change.key);
        last[identities.back()] = i;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const StagedChange& change = changes[i].change;
        if (last[identities[i]] != i) {
            discard_change(change);
            continue;
        }
        if (std::find(prepared.tables.begin(), prepared.tables.end(), change.table) == prepared.tables.end())
            prepared.tables.push_back(change.table);
        prepared.intent.changes.push_back(
            {change.table->root_path, change.table->below_path, change.key, change.temp_name});
    }
    return prepared;
}

// The roots of the transaction's own tables, as they were opened.
RootOpener own_roots(const Prepared& prepared) {
    return [&prepared](const std::string& root) {
        for (const auto& table : prepared.tables)
            if (table->root_path == root) {
                Fd copy(::fcntl(table->root.get(), F_DUPFD_CLOEXEC, 0));
                if (copy.valid()) return copy;
            }
        throw FsError(state::kIoError, "the root \"" + root + "\" of a pending change is not open");
    };
}

// Serialises the commits to one root, in the order of their commit records:
// taken before the intent is written, held until the transaction's end,
// which comes after its changes are made.
void lock_root(const TableDir& table) {
    LOCKTAG tag;
    SET_LOCKTAG_ADVISORY(tag, InvalidOid, static_cast<uint32>(table.root_device ^ (table.root_inode >> 32)),
                         static_cast<uint32>(table.root_inode), kRootLockClass);
    pg::guarded([](LOCKTAG* locktag) { LockAcquire(locktag, ExclusiveLock, false, false); }, &tag);
}

void record_before_commit() {
    Transaction& transaction = current();
    // The commit record must be on disk before any change is made: a change
    // made for a transaction that a crash then loses could not be undone.
    const std::uint64_t id = objects::make_commit_durable();
    const std::uint64_t system_id = pg::guarded(GetSystemIdentifier);
    transaction.prepared = record_of(transaction.changes, system_id, id);
    Prepared& prepared = *transaction.prepared;
    // Roots locked in one order, so that two committing backends cannot wait
    // for each other.
    std::vector<std::pair<std::string, const TableDir*>> order;
    for (const auto& table : prepared.tables) order.emplace_back(root_identity(*table), table.get());
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size(); ++i)
        if (i == 0 || order[i].first != order[i - 1].first) lock_root(*order[i].second);
    for (const auto& table : prepared.tables) resolve_leftovers(*table, /*writing=*/true);
    prepared.held = prepare_intent(prepared.intent, own_roots(prepared));
    fault_point("recorded");
}

// After the commit record: nothing here may raise an error (the transaction
// cannot be rolled back any more); a failure leaves the intent in place for
// the next user of a location and is a warning.
void apply_after_commit() noexcept {
    Transaction& transaction = current();
    try {
        fault_point("committed");
        Prepared& prepared = *transaction.prepared;
        if (!prepared.held) return;
        const RootOpener roots = own_roots(prepared);
        try {
            if (fault_point_set("applying") && !prepared.intent.changes.empty()) {
                Intent first = prepared.intent;
                first.changes.resize(1);
                apply_intent(first, roots, /*replay=*/false);
                fault_point("applying");
            }
            apply_intent(prepared.intent, roots, /*replay=*/false);
            fault_point("applied");
            finish_intent(std::move(*prepared.held));
        } catch (const std::exception& error) {
            report_warning(std::string("the changes of a committed transaction are not all made yet: ") + error.what() +
                           "; they are made when a location below the same root is next used");
        }
        prepared.held.reset();
    } catch (...) {
        // Only a warning could fail here; the intent stays for the next user.
    }
}

void forget_all() noexcept {
    Transaction& transaction = current();
    transaction.prepared.reset();
    transaction.changes.clear();
    transaction.last_change.clear();
}

void discard_all() noexcept {
    Transaction& transaction = current();
    if (transaction.prepared) {
        Prepared& prepared = *transaction.prepared;
        try {
            discard_intent(prepared.intent, own_roots(prepared), std::move(prepared.held));
        } catch (...) {
            // Making the opener can only fail for memory; the intent then
            // resolves as aborted for the next user.
        }
    }
    for (const Pending& entry : transaction.changes) discard_change(entry.change);
    forget_all();
}

void on_transaction(XactEvent event, void* /*arg*/) {
    Transaction& transaction = current();
    switch (event) {
        case XACT_EVENT_PRE_COMMIT:
            if (!transaction.changes.empty()) pg::callback_frame([] { record_before_commit(); });
            break;
        case XACT_EVENT_PRE_PREPARE:
            if (!transaction.changes.empty())
                pg::callback_frame([] {
                    throw FsError(state::kFeatureNotSupported,
                                  "cannot prepare a transaction that has written to a filesystem location");
                });
            break;
        case XACT_EVENT_COMMIT:
            // Every temporary now belongs to a committed change: made, or
            // kept with its intent for the next user of the root.
            if (transaction.prepared) apply_after_commit();
            forget_all();
            break;
        case XACT_EVENT_ABORT:
        case XACT_EVENT_PARALLEL_ABORT: discard_all(); break;
        default: break;
    }
}

void on_subtransaction(SubXactEvent event, SubTransactionId subxact, SubTransactionId parent, void* /*arg*/) {
    Transaction& transaction = current();
    if (!objects::end_subtransaction(transaction.changes, event, subxact, parent, &discard_change)) return;
    try {
        rebuild_index(transaction);
    } catch (...) {
        // The index only sharpens later statements' checks; without it
        // they find fewer clashes, and the commit reports the rest.
        transaction.last_change.clear();
    }
}

extern "C" void filesystem_xact_callback(XactEvent event, void* arg) { on_transaction(event, arg); }

extern "C" void filesystem_subxact_callback(SubXactEvent event, SubTransactionId subxact, SubTransactionId parent,
                                            void* arg) {
    on_subtransaction(event, subxact, parent, arg);
}

// ---------------------------------------------------------------------------
// Outcomes of transactions.

// A root named in an intent, opened only while the setting still allows it.
Fd open_allowed_root(const std::string& root) {
    const std::vector<std::string>& roots = allowed_local_fs_roots();
    if (std::find(roots.begin(), roots.end(), root) == roots.end())
        throw FsError(state::kInsufficientPrivilege,
                      "the root \"" + root + "\" is no longer in ostrel.allowed_local_fs_paths");
    return open_root(root);
}

}  // namespace

void check_pending_clash(const TableDir& table, const std::string& key) {
    const std::map<std::string, bool>& index = current().last_change;
    if (index.empty()) return;
    const std::string prefix = table_prefix(table);
    const std::string path = prefix + key;
    // A pending object where a directory of the key must be ...
    const std::size_t start = prefix.find('\0') + 1;
    for (std::size_t slash = path.find('/', start); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto found = index.find(path.substr(0, slash));
        if (found != index.end() && found->second)
            throw FsError(state::kWrongObjectType,
                          "key \"" + key + "\" leads through an object written earlier in this transaction");
    }
    // ... or pending objects below the key.
    const std::string below = path + '/';
    for (auto it = index.lower_bound(below); it != index.end() && it->first.compare(0, below.size(), below) == 0; ++it)
        if (it->second)
            throw FsError(state::kWrongObjectType,
                          "key \"" + key + "\" names a directory of objects written earlier in this transaction");
}

void add_pending_change(StagedChange change) {
    static bool registered = false;
    if (!registered) {
        pg::guarded(RegisterXactCallback, &filesystem_xact_callback, static_cast<void*>(nullptr));
        pg::guarded(RegisterSubXactCallback, &filesystem_subxact_callback, static_cast<void*>(nullptr));
        registered = true;
    }
    Transaction& transaction = current();
    try {
        // The transaction's outcome decides the change: it needs an id that
        // the commit or abort is recorded under.
        if (transaction.changes.empty()) pg::guarded(GetTopTransactionId);
        // Room for the new entry made first, so that push_back cannot fail
        // after the change is owned by nobody; doubled, so that staging
        // stays amortised constant time however many rows one transaction
        // writes.
        if (transaction.changes.size() == transaction.changes.capacity())
            transaction.changes.reserve(std::max<std::size_t>(16, 2 * transaction.changes.capacity()));
        index_change(transaction, change);
    } catch (...) {
        discard_change(change);
        throw;
    }
    const SubTransactionId subxact = GetCurrentSubTransactionId();  // reads a field; cannot raise
    transaction.changes.push_back(Pending{std::move(change), subxact});
    fault_point("staged");
}

std::map<std::string, bool> pending_in_table(const TableDir& table) {
    std::map<std::string, bool> keys;
    const std::map<std::string, bool>& index = current().last_change;
    if (index.empty()) return keys;
    const std::string prefix = table_prefix(table);
    for (auto it = index.lower_bound(prefix); it != index.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        keys.emplace(it->first.substr(prefix.size()), it->second);
    return keys;
}

void resolve_leftovers(const TableDir& table, bool writing) {
    const std::uint64_t system_id = pg::guarded(GetSystemIdentifier);
    const std::vector<Leftover> left = resolve_intents(system_id, &transaction_outcome, &open_allowed_root);
    for (const Leftover& entry : left) {
        if (entry.outcome != Outcome::kCommitted && entry.outcome != Outcome::kUnknown) continue;
        // Only what concerns this table's root (an unreadable record may
        // concern any root).
        if (!entry.roots.empty() &&
            std::find(entry.roots.begin(), entry.roots.end(), table.root_path) == entry.roots.end())
            continue;
        const std::string message = "changes of transaction " + std::to_string(entry.transaction) +
                                    " below the root \"" + table.root_path + "\" are not made yet";
        const std::string detail =
            "Reason: " + entry.reason + ". The view ostrel.pending_object_changes lists what is pending.";
        if (writing) throw FsError(kObjectNotInPrerequisiteState, message, detail);
        report_warning(message + ": " + entry.reason);
    }
}

void init_object_changes() {
    // In the cluster's data directory: its transaction ids decide the
    // intents, and the server may write there whoever owns the roots.
    if (DataDir != nullptr) set_intent_directory(std::string(DataDir) + "/pg_ostrel/intents");
}

}  // namespace ostrel::fs
