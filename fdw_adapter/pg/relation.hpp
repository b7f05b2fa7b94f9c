// Opening and closing a relation. Both are guarded: opening reads the
// catalog and may wait for a lock; closing tells the resource owner, which
// raises when it does not know the reference.
#pragma once

#include "fdw_adapter/guard.hpp"

extern "C" {
#include "access/relation.h"
}

namespace ostrel::pg {

// Should the caller fail between open and close, the (sub)transaction's abort
// releases the relation through its resource owner.
inline Relation open_relation(Oid relid, LOCKMODE mode) { return guarded(relation_open, relid, mode); }

inline void close_relation(Relation relation, LOCKMODE mode) { guarded(relation_close, relation, mode); }

}  // namespace ostrel::pg
