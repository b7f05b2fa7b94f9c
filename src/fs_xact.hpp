// Changes of filesystem locations wait for the end of their transaction:
// staged files are renamed into place (and removals made) just before the
// commit, in the order they were staged; an abort, of the transaction or of
// the subtransaction that staged them, drops them and their temporaries.
#pragma once

#include "core/fs_core.hpp"

namespace ostrel::fs {

// Hands a staged change to the current (sub)transaction.
void add_pending_change(StagedChange change);

}  // namespace ostrel::fs
