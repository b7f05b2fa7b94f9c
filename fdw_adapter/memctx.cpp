// Memory-context helpers of the adapter.
#include "memctx.hpp"

#include <cstring>

namespace ostrel {

namespace {

MemoryContext create_context(MemoryContext parent, std::string_view name, MemoryContext name_home) {
    // The server keeps the name pointer: copy it where it lives as long as the context.
    auto* name_copy = static_cast<char*>(pg::guarded(MemoryContextAlloc, name_home, name.size() + 1));
    std::memcpy(name_copy, name.data(), name.size());
    name_copy[name.size()] = '\0';
    return pg::guarded(AllocSetContextCreateInternal, parent, static_cast<const char*>(name_copy),
                       static_cast<Size>(ALLOCSET_DEFAULT_MINSIZE),
                       static_cast<Size>(ALLOCSET_DEFAULT_INITSIZE),
                       static_cast<Size>(ALLOCSET_DEFAULT_MAXSIZE));
}

MemoryContext root_memctx() {
    // The root is never deleted and CacheMemoryContext lives as long as the
    // backend, so it is looked up once rather than on every planning.
    static MemoryContext root = nullptr;
    if (root != nullptr) return root;
    if (CacheMemoryContext == nullptr) pg::guarded(CreateCacheMemoryContext);
    MemoryContext found = find_memctx_under(kRootMemCtxName, CacheMemoryContext);
    if (found == nullptr) found = create_context(CacheMemoryContext, kRootMemCtxName, CacheMemoryContext);
    root = found;
    return root;
}

}  // namespace

MemoryContext find_memctx_under(std::string_view name, MemoryContext parent) {
    for (MemoryContext child = parent->firstchild; child != nullptr; child = child->nextchild) {
        if (child->name != nullptr && std::string_view(child->name) == name) return child;
    }
    return nullptr;
}

MemoryContext refresh_dizuvori_memctx(std::string_view name) {
    MemoryContext root = root_memctx();
    MemoryContext context = find_memctx_under(name, root);
    if (context == nullptr) return create_context(root, name, root);
    pg::guarded(MemoryContextReset, context);
    return context;
}

namespace detail {

void register_reset_callback(MemoryContext context, void (*destroy)(void*), void* object) {
    auto* callback = static_cast<MemoryContextCallback*>(
        pg::guarded(MemoryContextAlloc, context, sizeof(MemoryContextCallback)));
    callback->func = destroy;
    callback->arg = object;
    pg::guarded(MemoryContextRegisterResetCallback, context, callback);
}

}  // namespace detail
}  // namespace ostrel
