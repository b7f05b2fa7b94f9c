// The adapter's memory contexts: a root context under CacheMemoryContext, one
// child per foreign table and purpose, and objects whose lifetime is bound
// to a context through a reset callback.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "fdw_adapter/guard.hpp"

namespace ostrel {

inline constexpr const char* kRootMemCtxName = "DizuvoriRootMemCtx";

// The direct child of `parent` named `name`, or null.
MemoryContext find_memctx_under(std::string_view name, MemoryContext parent);

// The context of one purpose for the foreign table `relid`, named `prefix`
// followed by the OID in decimal, directly under the root context: created on
// first use, reset (destroying every object bound to it) on every later call,
// and remembered by table and purpose, so that planning neither builds nor
// searches its name. Before that, every context of a table refreshed here
// earlier that no longer exists is deleted: a relation-cache invalidation
// names the tables to look at, and the catalog says which of them are gone.
// The objects bound to a deleted context are destroyed; a state that a plan
// still holds stays alive.
MemoryContext refresh_table_memctx(std::string_view prefix, Oid relid);

namespace detail {
void register_reset_callback(MemoryContextCallback* callback, MemoryContext context, void (*destroy)(void*),
                             void* object);
// `size` bytes (at most a few hundred) in `context`; std::bad_alloc when the
// server has no memory left.
void* allocate_in(MemoryContext context, std::size_t size);

// An object built in a context's own memory, after the callback that
// destroys it.
template <typename T>
struct InContext {
    MemoryContextCallback callback;
    T object;
};

template <typename T>
void destroy_in_place(void* object) {
    // Runs inside a context reset: the server called us, so frame it.
    pg::callback_frame([object] { static_cast<InContext<T>*>(object)->~InContext<T>(); });
}
}  // namespace detail

// Builds a T from `args` in the memory of `context` (no heap allocation of
// its own) and destroys it when the context is next reset or deleted; the
// memory goes with the context. Returns its address, valid until then. For
// small objects made often, such as references that keep a state alive.
template <typename T, typename... Args>
T* construct_in_context(MemoryContext context, Args&&... args) {
    using Bound = detail::InContext<T>;
    static_assert(alignof(Bound) <= MAXIMUM_ALIGNOF, "the server's allocations are MAXALIGNed");
    void* memory = detail::allocate_in(context, sizeof(Bound));
    // A constructor that throws leaves a chunk the context frees with the rest.
    // Placement new into the context's chunk: the context owns the memory, and
    // its reset callback destroys the object.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
    auto* bound = ::new (memory) Bound{MemoryContextCallback{}, T(std::forward<Args>(args)...)};
    detail::register_reset_callback(&bound->callback, context, &detail::destroy_in_place<T>, bound);
    return &bound->object;
}

// Hands `object` to `context`: it is destroyed when the context is next reset
// or deleted. Returns its address, valid until then. For objects too large
// to build in the context's memory; the owning pointer is what lives there.
template <typename T>
T* bind_to_context(MemoryContext context, std::unique_ptr<T> object) {
    return construct_in_context<std::unique_ptr<T>>(context, std::move(object))->get();
}

}  // namespace ostrel
