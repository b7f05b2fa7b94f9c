// The wrapper behind locations with the server option storage_access
// 'filesystem': their foreign tables list, read and write the files below a
// directory confined to the roots of ostrel.allowed_local_fs_paths.
#pragma once

#include <memory>

#include "core/interface.hpp"

namespace ostrel {

// True when the server opts in with storage_access 'filesystem'.
bool uses_filesystem_access(const ForeignServerInfo& server);

// A filesystem wrapper for the server. Nothing is checked or opened until a
// scan or modification begins.
std::unique_ptr<ForeignDataWrapper> create_filesystem_wrapper(const ForeignServerInfo& server);

}  // namespace ostrel
