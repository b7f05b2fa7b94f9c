// The adapter's memory contexts: a root context under CacheMemoryContext, one
// child per foreign table and purpose, and heap objects whose lifetime is
// bound to a context through a reset callback.
#pragma once

#include <memory>
#include <string_view>

#include "guard.hpp"

namespace ostrel {

inline constexpr const char* kRootMemCtxName = "DizuvoriRootMemCtx";

// The direct child of `parent` named `name`, or null.
MemoryContext find_memctx_under(std::string_view name, MemoryContext parent);

// A context named `name` directly under the root context: created on first
// use, reset (destroying every object bound to it) on every later call.
MemoryContext refresh_dizuvori_memctx(std::string_view name);

// The context of one purpose for the foreign table `relid`: `prefix`
// followed by the OID in decimal, refreshed as above. Before that, every
// context of a table refreshed here earlier that no longer exists is
// deleted: a relation-cache invalidation names the tables to look at, and
// the catalog says which of them are gone. The objects bound to a deleted
// context are destroyed; a state that a plan still holds stays alive.
MemoryContext refresh_table_memctx(std::string_view prefix, Oid relid);

namespace detail {
void register_reset_callback(MemoryContext context, void (*destroy)(void*), void* object);

template <typename T>
void destroy_bound(void* object) {
    // Runs inside a context reset: the server called us, so frame it.
    pg::callback_frame([object] { std::unique_ptr<T> owned(static_cast<T*>(object)); });
}
}  // namespace detail

// Hands `object` to `context`: it is destroyed when the context is next reset
// or deleted. Returns its address, valid until then.
template <typename T>
T* bind_to_context(MemoryContext context, std::unique_ptr<T> object) {
    T* address = object.get();
    detail::register_reset_callback(context, &detail::destroy_bound<T>, address);
    object.release();  // owned by the context from here on
    return address;
}

}  // namespace ostrel
