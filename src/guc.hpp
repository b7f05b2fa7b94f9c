// The module's settings: ostrel.allowed_local_fs_paths, and ostrel.fault_point for crash tests.
#pragma once

namespace ostrel {

// Colon-separated path roots allowed for local filesystem locations. The
// server's setting machinery owns the string; nothing in the module reads it.
extern char* ALLOWED_LOCAL_FS_PATHS;

// A step of the filesystem commit protocol at which the backend is to stop
// (for crash tests); empty for none. Superusers only.
extern char* FAULT_POINT;

void register_gucs();

}  // namespace ostrel
