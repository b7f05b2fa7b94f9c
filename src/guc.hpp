// The module's settings: ostrel.allowed_local_fs_paths, ostrel.allowed_s3_endpoints,
// ostrel.s3_ca_file, and ostrel.fault_point for crash tests.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

// Colon-separated path roots allowed for local filesystem locations. The
// server's setting machinery owns the string; the module reads it through
// allowed_local_fs_roots.
extern char* ALLOWED_LOCAL_FS_PATHS;

// The roots of ostrel.allowed_local_fs_paths as it is now (see
// fs::parse_allowed_roots), parsed again only when its text changed.
const std::vector<std::string>& allowed_local_fs_roots();

// A step of the filesystem commit protocol at which the backend is to stop
// (for crash tests); empty for none. Superusers only.
extern char* FAULT_POINT;

// Comma-separated scheme://host[:port] that object-store locations may use.
extern char* ALLOWED_S3_ENDPOINTS;

// Certificate authorities trusted for https endpoints; empty for the system's.
extern char* S3_CA_FILE;

void register_gucs();

}  // namespace ostrel
