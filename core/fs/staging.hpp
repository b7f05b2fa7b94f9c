// Writing a filesystem table: a new object's contents go to a temporary
// beside it first; the change is made by renaming (or unlinking) once its
// transaction committed (core/fs/intent.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/confine.hpp"

namespace ostrel::fs {

// One staged change of one object.
struct StagedChange {
    std::shared_ptr<const TableDir> table;  // the table's directory, shared by its changes
    std::string key;
    std::optional<std::string> temp_name;  // in the key's directory; none for a removal
};

// Writes `body` to a new temporary in the key's directory (made with its
// missing parents), fsyncs it and returns the change. Nothing is visible
// under the key yet. What would make the change fail later fails here: a
// directory standing under the key (42809), a file where a directory of
// the key must be (42809), a directory that cannot be written. The
// directory is first swept of the temporaries of dead writers
// (remove_stale_temporaries), at most once a minute per directory in this
// process.
StagedChange stage_write(const std::shared_ptr<const TableDir>& table, const std::string& key, std::string_view body);

// A removal of the key, checked (a directory of the key that cannot be
// written is 42501) and nothing touched yet.
StagedChange stage_remove(const std::shared_ptr<const TableDir>& table, const std::string& key);

// Makes the change at once, as the commit of a transaction with this one
// change does (apply_intent): renames the temporary over the key (or unlinks
// the key; an already missing key is fine), then fsyncs the directory. A removal then
// removes the key's directories that it left empty, deepest first, up to but
// not including the table's directory (best effort: a directory that is not
// empty or cannot be removed stops it).
void apply_change(const StagedChange& change);

// Removes the change's temporary, if any; never fails (returns false when the
// temporary could not be removed).
bool discard_change(const StagedChange& change) noexcept;

}  // namespace ostrel::fs
