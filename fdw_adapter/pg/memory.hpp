// Memory contexts and the chunks allocated in them. Creating a context and
// allocating can run out of memory, and resetting or deleting a context runs
// its reset callbacks, so those are guarded; switching contexts and freeing a
// chunk are not (see each).
#pragma once

#include <cstddef>
#include <memory>

#include "fdw_adapter/guard.hpp"

extern "C" {
#include "utils/memutils.h"
}

namespace ostrel::pg {

// A new memory context under `parent` with the default sizes. The server
// keeps the `name` pointer: it must live as long as the context.
inline MemoryContext create_context(MemoryContext parent, const char* name) {
    return guarded(AllocSetContextCreateInternal, parent, name, static_cast<Size>(ALLOCSET_DEFAULT_MINSIZE),
                   static_cast<Size>(ALLOCSET_DEFAULT_INITSIZE), static_cast<Size>(ALLOCSET_DEFAULT_MAXSIZE));
}

// Frees everything allocated in `context` and its children, after running
// their reset callbacks.
inline void reset_context(MemoryContext context) { guarded(MemoryContextReset, context); }

// Deletes `context` and its children, after running their reset callbacks.
inline void delete_context(MemoryContext context) { guarded(MemoryContextDelete, context); }

// `size` bytes in `context`.
inline void* allocate(MemoryContext context, std::size_t size) {
    return guarded(MemoryContextAlloc, context, static_cast<Size>(size));
}

// A copy of `text` in the current memory context.
inline char* copy_string(const char* text) { return guarded(pstrdup, text); }

// Frees a chunk the adapter allocated (or had the server allocate) with palloc
// in an ordinary context. Not guarded: pfree raises only for a pointer that
// is no chunk, a chunk freed twice (checked builds), or a chunk of a bump
// context, which has no pfree. The adapter frees only chunks made in the
// context current during its callbacks (planner, executor and its own
// contexts are all AllocSet contexts), each once, so none of these arises.
// The destructors of the types below free with it for the same reason.
inline void free_chunk(void* chunk) { pfree(chunk); }

// A chunk owned by C++ code, freed with free_chunk: `Chunk<char>` for a
// string, `Chunk<Datum[]>` for an array of values.
struct ChunkFree {
    void operator()(void* chunk) const { free_chunk(chunk); }
};
template <typename T>
using Chunk = std::unique_ptr<T, ChunkFree>;

// Makes `context` current until the end of the scope. Switching is an
// assignment; nothing here can raise.
class ContextSwitch {
public:
    explicit ContextSwitch(MemoryContext context) : previous_(MemoryContextSwitchTo(context)) {}
    ~ContextSwitch() { MemoryContextSwitchTo(previous_); }
    ContextSwitch(const ContextSwitch&) = delete;
    ContextSwitch& operator=(const ContextSwitch&) = delete;

private:
    MemoryContext previous_;
};

}  // namespace ostrel::pg
