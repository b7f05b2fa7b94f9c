// The per-backend cache of catalog reads made while planning.
#include "fdw_adapter/catalog_cache.hpp"

#include <cstring>
#include <unordered_map>

#include "core/text_form.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/options.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/text.hpp"

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_operator.h"
#include "foreign/foreign.h"
#include "utils/inval.h"
#include "utils/syscache.h"
}

namespace ostrel {

namespace {

// Entries are shared: a caller may still hold one while an invalidation,
// processed under it (say while a wrapper takes a lock), empties the cache.
struct Cache {
    std::unordered_map<Oid, ForeignTableEntry> tables;
    std::unordered_map<Oid, std::shared_ptr<const ForeignServerInfo>> servers;
    // Keyed by relation OID and attribute number (as its bits).
    std::unordered_map<std::uint64_t, std::optional<CatalogAttribute>> attributes;
    std::unordered_map<Oid, CatalogOperator> operators;
};

// A plain static (empty maps allocate nothing): no guard test on every
// look-up, as a function's static would need.
Cache cache_instance;

Cache& cache() { return cache_instance; }

// Called by the server for every invalidation of the two catalogs' caches
// (and on a reset of all caches). Emptying maps neither raises nor calls
// back into the server.
void forget_tables(Datum /*arg*/, int /*cache_id*/, uint32 /*hash*/) { cache().tables.clear(); }
void forget_servers(Datum /*arg*/, int /*cache_id*/, uint32 /*hash*/) { cache().servers.clear(); }
void forget_attributes(Datum /*arg*/, int /*cache_id*/, uint32 /*hash*/) { cache().attributes.clear(); }
void forget_operators(Datum /*arg*/, int /*cache_id*/, uint32 /*hash*/) { cache().operators.clear(); }

// Registered once per backend, before the first entry is stored. A failed
// registration (the server's callback slots used up) raises, and the next
// call tries again; a callback registered twice only empties twice.
void register_invalidation_callbacks() {
    static bool registered = false;
    if (registered) return;
    pg::guarded(CacheRegisterSyscacheCallback, static_cast<int>(FOREIGNTABLEREL), &forget_tables, Datum(0));
    pg::guarded(CacheRegisterSyscacheCallback, static_cast<int>(FOREIGNSERVEROID), &forget_servers, Datum(0));
    pg::guarded(CacheRegisterSyscacheCallback, static_cast<int>(ATTNUM), &forget_attributes, Datum(0));
    pg::guarded(CacheRegisterSyscacheCallback, static_cast<int>(OPEROID), &forget_operators, Datum(0));
    registered = true;
}

// A server name, type or version as text; these are reported with the
// option-value message when they are not UTF-8.
std::string server_text(const char* text) {
    std::string_view bytes(text);
    if (!is_valid_utf8(bytes)) throw OptionsError::option_value_is_invalid_utf8(bytes).to_adapter_error();
    return std::string(bytes);
}

std::optional<std::string> optional_server_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return server_text(text);
}

}  // namespace

ForeignTableEntry foreign_table_entry(Oid relid) {
    register_invalidation_callbacks();
    auto& tables = cache().tables;
    if (auto found = tables.find(relid); found != tables.end()) return found->second;
    ForeignTable* table = pg::guarded(GetForeignTable, relid);
    ForeignTableEntry entry;
    entry.server_id = table->serverid;
    entry.options = std::make_shared<const std::variant<OptionMap, OptionsError>>(options_to_hashmap(table->options));
    tables[relid] = entry;
    return entry;
}

std::shared_ptr<const OptionMap> table_options_or_raise(const ForeignTableEntry& entry, SourceLocation location) {
    if (const auto* error = std::get_if<OptionsError>(entry.options.get())) throw error->to_adapter_error(location);
    return std::shared_ptr<const OptionMap>(entry.options, &std::get<OptionMap>(*entry.options));
}

std::shared_ptr<const ForeignServerInfo> foreign_server_info(Oid server_id) {
    register_invalidation_callbacks();
    auto& servers = cache().servers;
    if (auto found = servers.find(server_id); found != servers.end()) return found->second;
    ForeignServer* server = pg::guarded(GetForeignServer, server_id);
    ensure(server->servername != nullptr, "the foreign server has no name");
    auto info = std::make_shared<ForeignServerInfo>();
    info->server_id = server_id;
    info->server_name = server_text(server->servername);
    info->server_type = optional_server_text(server->servertype);
    info->server_version = optional_server_text(server->serverversion);
    info->options = options_or_raise(server->options);
    servers[server_id] = info;
    return info;
}

const CatalogAttribute* catalog_attribute(Oid relid, AttrNumber attnum) {
    register_invalidation_callbacks();
    const std::uint64_t key = (static_cast<std::uint64_t>(relid) << 16) | static_cast<std::uint16_t>(attnum);
    auto& attributes = cache().attributes;
    if (auto found = attributes.find(key); found != attributes.end()) return found->second ? &*found->second : nullptr;
    HeapTuple tuple =
        pg::guarded(SearchSysCache2, static_cast<int>(ATTNUM), ObjectIdGetDatum(relid), Int16GetDatum(attnum));
    std::optional<CatalogAttribute> attribute;
    if (HeapTupleIsValid(tuple)) {
        const auto* row = reinterpret_cast<const FormData_pg_attribute*>(GETSTRUCT(tuple));
        // Copied out first: the cache entry must be released whatever follows.
        const std::string name(pg::name_bytes(row->attname));
        const char generated = row->attgenerated;
        const Oid type_oid = row->atttypid;
        pg::guarded(ReleaseSysCache, tuple);
        attribute = CatalogAttribute{pg::utf8_text(name, "column name"), generated, type_oid};
    }
    const auto stored = attributes.emplace(key, std::move(attribute)).first;
    return stored->second ? &*stored->second : nullptr;
}

CatalogOperator catalog_operator(Oid operator_id) {
    register_invalidation_callbacks();
    auto& operators = cache().operators;
    if (auto found = operators.find(operator_id); found != operators.end()) return found->second;
    HeapTuple tuple = pg::guarded(SearchSysCache1, static_cast<int>(OPEROID), ObjectIdGetDatum(operator_id));
    if (!HeapTupleIsValid(tuple))
        throw InternalFailure("cache lookup operator " + std::to_string(operator_id) + " failed");
    const auto* row = reinterpret_cast<const FormData_pg_operator*>(GETSTRUCT(tuple));
    // Copied out first: the cache entry must be released whatever follows.
    const std::string name(pg::name_bytes(row->oprname));
    const Oid commutator = row->oprcom;
    pg::guarded(ReleaseSysCache, tuple);
    CatalogOperator entry{pg::utf8_text(name, "operator name"), commutator};
    operators.emplace(operator_id, entry);
    return entry;
}

}  // namespace ostrel
