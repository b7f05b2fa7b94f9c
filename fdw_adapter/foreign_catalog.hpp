// What planning reads of the foreign-table and foreign-server catalogs,
// cached per backend: a table's server and options, a server's record as
// wrappers see it. Any change to either catalog (reported through the
// server's cache invalidation) empties the cache, so an entry never outlives
// the catalog row it was read from.
#pragma once

#include <memory>
#include <variant>

#include "interface.hpp"
#include "pg.hpp"

namespace ostrel {

struct ForeignTableEntry {
    Oid server_id = InvalidOid;
    // The table's options, or the OptionsError they give; raised where the
    // caller turns them into a map, so errors keep their order.
    std::shared_ptr<const std::variant<OptionMap, OptionsError>> options;
};

// The foreign table's server and options (GetForeignTable, read once).
ForeignTableEntry foreign_table_entry(Oid relid);

// The options of an entry as a map, raising an OptionsError as its
// AdapterError (ERROR) as options_or_raise does.
const OptionMap& table_options_or_raise(const ForeignTableEntry& entry,
                                        SourceLocation location = SourceLocation::current());

// The foreign server's record (GetForeignServer, read once); a name, type,
// version or option that is not UTF-8 is raised as an OptionsError, every
// time, and never cached.
std::shared_ptr<const ForeignServerInfo> foreign_server_info(Oid server_id);

}  // namespace ostrel
