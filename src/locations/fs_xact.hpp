// Changes of filesystem locations follow their transaction: staged during
// the statements (temporaries written and fsynced), recorded durably in the
// cluster's data directory before the commit record (core/fs/intent.hpp), made only once the
// transaction has committed, and dropped when it or the subtransaction that
// staged them aborts. A commit whose changes a crash interrupted is made by
// the next backend that uses the root.
#pragma once

#include <map>
#include <string>

#include "core/fs/staging.hpp"

namespace ostrel::fs {

// Refuses a write of `key` in `table` that could not be made together with
// a write this transaction has pending: one key would have to be a file and
// a directory at once (42809).
void check_pending_clash(const TableDir& table, const std::string& key);

// Hands a staged change to the current (sub)transaction.
void add_pending_change(StagedChange change);

// This transaction's pending changes below the table's directory, by key:
// true when the key's last change writes it, false when it removes it.
std::map<std::string, bool> pending_in_table(const TableDir& table);

// Resolves the intents left below the table's root by backends that died.
// What stays unresolved is a warning for a scan; a write is refused while a
// committed transaction's changes are not made (55000), so that no later
// change can be overtaken by an older one.
void resolve_leftovers(const TableDir& table, bool writing);

// Sets where the intents of this cluster live (at load).
void init_object_changes();

}  // namespace ostrel::fs
