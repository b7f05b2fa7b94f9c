// The module's one setting, ostrel.allowed_local_fs_paths.
#pragma once

namespace ostrel {

// Colon-separated path roots allowed for local filesystem locations. The
// server's setting machinery owns the string; nothing in the module reads it.
extern char* ALLOWED_LOCAL_FS_PATHS;

void register_gucs();

}  // namespace ostrel
