// The per-backend cache of foreign-table and foreign-server catalog reads.
#include "foreign_catalog.hpp"

#include <unordered_map>

#include "guard.hpp"
#include "options.hpp"

namespace ostrel {

namespace {

// Entries are shared: a caller may still hold one while an invalidation,
// processed under it (say while a wrapper takes a lock), empties the cache.
struct Cache {
    std::unordered_map<Oid, ForeignTableEntry> tables;
    std::unordered_map<Oid, std::shared_ptr<const ForeignServerInfo>> servers;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

// Called by the server for every invalidation of the two catalogs' caches
// (and on a reset of all caches). Emptying maps neither raises nor calls
// back into the server.
void forget_tables(Datum /*arg*/, int /*cache_id*/, uint32 /*hash*/) { cache().tables.clear(); }
void forget_servers(Datum /*arg*/, int /*cache_id*/, uint32 /*hash*/) { cache().servers.clear(); }

// Registered once per backend, before the first entry is stored.
void register_invalidation_callbacks() {
    static bool registered = false;
    if (registered) return;
    pg::guarded(CacheRegisterSyscacheCallback, static_cast<int>(FOREIGNTABLEREL), &forget_tables, Datum(0));
    pg::guarded(CacheRegisterSyscacheCallback, static_cast<int>(FOREIGNSERVEROID), &forget_servers, Datum(0));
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

const OptionMap& table_options_or_raise(const ForeignTableEntry& entry, SourceLocation location) {
    if (const auto* error = std::get_if<OptionsError>(entry.options.get())) throw error->to_adapter_error(location);
    return std::get<OptionMap>(*entry.options);
}

std::shared_ptr<const ForeignServerInfo> foreign_server_info(Oid server_id) {
    register_invalidation_callbacks();
    auto& servers = cache().servers;
    if (auto found = servers.find(server_id); found != servers.end()) return found->second;
    ForeignServer* server = pg::guarded(GetForeignServer, server_id);
    ensure(server->servername != nullptr, "the foreign server has no name");
    auto info = std::make_shared<ForeignServerInfo>();
    info->server_name = server_text(server->servername);
    info->server_type = optional_server_text(server->servertype);
    info->server_version = optional_server_text(server->serverversion);
    info->options = options_or_raise(server->options);
    servers[server_id] = info;
    return info;
}

}  // namespace ostrel
