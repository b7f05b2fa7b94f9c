// What planning reads of the catalogs, cached per backend: a foreign
// table's server and options, a foreign server's record as wrappers see it,
// an attribute's name, type and generated flag, an operator's name and
// commutator. Any change to the catalog an entry comes from (reported
// through the server's cache invalidation) empties that part of the cache,
// so an entry never outlives the catalog row it was read from.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/interface.hpp"
#include "fdw_adapter/pg/base.hpp"

extern "C" {
#include "access/attnum.h"
}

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
// AdapterError (ERROR) as options_or_raise does. The map is shared with the
// cache entry, not copied: it stays valid as long as the pointer, also after
// an invalidation has emptied the cache.
std::shared_ptr<const OptionMap> table_options_or_raise(const ForeignTableEntry& entry,
                                                        SourceLocation location = SourceLocation::current());

// The foreign server's record (GetForeignServer, read once); a name, type,
// version or option that is not UTF-8 is raised as an OptionsError, every
// time, and never cached.
std::shared_ptr<const ForeignServerInfo> foreign_server_info(Oid server_id);

// What planning reads of one attribute.
struct CatalogAttribute {
    std::string name;
    char generated = '\0';  // attgenerated
    Oid type_oid = InvalidOid;
};

// The attribute's entry, or null when the relation has no such attribute.
// The entry is the cache's own, not a copy: read it before the next call
// into the server, which may process an invalidation that empties the cache.
// A name that is not UTF-8 is an InternalFailure, raised at every call.
const CatalogAttribute* catalog_attribute(Oid relid, AttrNumber attnum);

// What planning reads of one operator.
struct CatalogOperator {
    std::string name;    // oprname
    Oid commutator = 0;  // oprcom, 0 when the operator has none
};

// The operator's entry. An operator the catalog does not know, and a name
// that is not UTF-8, are InternalFailures, raised at every call.
CatalogOperator catalog_operator(Oid operator_id);

}  // namespace ostrel
