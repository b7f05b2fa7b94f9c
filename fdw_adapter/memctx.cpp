// Memory-context helpers of the adapter.
#include "fdw_adapter/memctx.hpp"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/memory.hpp"

extern "C" {
#include "utils/catcache.h"
#include "utils/inval.h"
#include "utils/syscache.h"
}

namespace ostrel {

namespace {

MemoryContext create_named_context(MemoryContext parent, std::string_view name, MemoryContext name_home) {
    // The server keeps the name pointer: copy it where it lives as long as the context.
    auto* name_copy = static_cast<char*>(pg::allocate(name_home, name.size() + 1));
    std::memcpy(name_copy, name.data(), name.size());
    name_copy[name.size()] = '\0';
    return pg::create_context(parent, name_copy);
}

MemoryContext root_memctx() {
    // The root is never deleted and CacheMemoryContext lives as long as the
    // backend, so it is looked up once rather than on every planning.
    static MemoryContext root = nullptr;
    if (root != nullptr) return root;
    if (CacheMemoryContext == nullptr) pg::guarded(CreateCacheMemoryContext);
    MemoryContext found = find_memctx_under(kRootMemCtxName, CacheMemoryContext);
    if (found == nullptr) found = create_named_context(CacheMemoryContext, kRootMemCtxName, CacheMemoryContext);
    root = found;
    return root;
}

// One context of a table: what the purpose's prefix is, and the context.
struct TableContext {
    std::string prefix;
    MemoryContext context;
};

// A table this module keeps contexts for: its contexts (at most one per
// purpose), and whether a relation-cache invalidation has named the table
// since it was last looked at. Only this module deletes contexts it made,
// so the addresses stay valid for as long as they are listed here.
struct TableContexts {
    std::vector<TableContext> contexts;
    bool invalidated = false;
};

struct TableRegistry {
    std::unordered_map<Oid, TableContexts> tables;
    bool any_invalidated = false;
    bool callback_registered = false;
};

TableRegistry& registry() {
    static TableRegistry tables;
    return tables;
}

// Runs inside the server's invalidation processing, where no catalog may be
// read and nothing should fail: it only raises flags. InvalidOid means that
// every cached relation is to be forgotten.
void note_relation_invalidated(Datum /*arg*/, Oid relid) {
    pg::callback_frame([relid] {
        TableRegistry& known = registry();
        if (relid == InvalidOid) {
            for (auto& entry : known.tables) entry.second.invalidated = true;
            known.any_invalidated = !known.tables.empty();
            return;
        }
        const auto found = known.tables.find(relid);
        if (found == known.tables.end()) return;
        found->second.invalidated = true;
        known.any_invalidated = true;
    });
}

// Deletes the contexts of the flagged tables that the catalog no longer
// has. A table dropped in a transaction that then rolls back simply gets
// new contexts at its next planning.
void release_dropped_tables() {
    TableRegistry& known = registry();
    if (!known.any_invalidated) return;
    // Cleared first: the catalog look-ups below may process invalidations,
    // which raise it (and the flags) again for the next call.
    known.any_invalidated = false;
    std::vector<Oid> dropped;
    for (auto& [relid, entry] : known.tables) {
        if (!entry.invalidated) continue;
        entry.invalidated = false;
        bool exists = true;
        try {
            exists = pg::guarded([](Oid oid) { return SearchSysCacheExists1(RELOID, ObjectIdGetDatum(oid)); }, relid);
        } catch (...) {
            entry.invalidated = true;  // looked at again by the next call
            known.any_invalidated = true;
            throw;
        }
        if (!exists) dropped.push_back(relid);
    }
    for (const Oid relid : dropped) {
        const auto found = known.tables.find(relid);
        const std::vector<TableContext> contexts = std::move(found->second.contexts);
        known.tables.erase(found);
        // Deleting runs the contexts' reset callbacks, which may release
        // states and their wrappers; the registry is consistent by then.
        for (const TableContext& table_context : contexts) {
            // The name was copied into the root when the context was made.
            void* name_copy = const_cast<char*>(table_context.context->name);
            pg::delete_context(table_context.context);
            pg::free_chunk(name_copy);
        }
    }
}

}  // namespace

MemoryContext find_memctx_under(std::string_view name, MemoryContext parent) {
    for (MemoryContext child = parent->firstchild; child != nullptr; child = child->nextchild) {
        if (child->name != nullptr && std::string_view(child->name) == name) return child;
    }
    return nullptr;
}

MemoryContext refresh_table_memctx(std::string_view prefix, Oid relid) {
    release_dropped_tables();
    TableRegistry& known = registry();
    if (!known.callback_registered) {
        pg::guarded(CacheRegisterRelcacheCallback, note_relation_invalidated, static_cast<Datum>(0));
        known.callback_registered = true;
    }
    std::vector<TableContext>& contexts = known.tables[relid].contexts;
    for (const TableContext& table_context : contexts) {
        if (table_context.prefix != prefix) continue;
        pg::reset_context(table_context.context);
        return table_context.context;
    }
    // Listed before it is made, so that a failure leaves nothing unlisted.
    contexts.reserve(contexts.size() + 1);
    std::string prefix_copy(prefix);
    MemoryContext root = root_memctx();
    MemoryContext context = create_named_context(root, prefix_copy + std::to_string(relid), root);
    contexts.push_back(TableContext{std::move(prefix_copy), context});
    return context;
}

namespace detail {

void register_reset_callback(MemoryContextCallback* callback, MemoryContext context, void (*destroy)(void*),
                             void* object) {
    callback->func = destroy;
    callback->arg = object;
    // Only links the callback into the context's list: it cannot fail.
    MemoryContextRegisterResetCallback(context, callback);
}

void* allocate_in(MemoryContext context, std::size_t size) {
    // Without a jump target: a small request cannot fail any other way than
    // for want of memory, which MCXT_ALLOC_NO_OOM reports as null.
    void* memory = MemoryContextAllocExtended(context, static_cast<Size>(size), MCXT_ALLOC_NO_OOM);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace detail
}  // namespace ostrel
