// The wrapper behind locations with the server option storage_access 's3':
// their foreign tables list, read and write the objects under a bucket's
// prefix through the S3 API, with the credentials of the user mapping of the
// role the executor checks, at the endpoints ostrel.allowed_s3_endpoints
// allows.
#pragma once

#include <memory>

#include "core/interface.hpp"

namespace ostrel {

// True when the server opts in with storage_access 's3'.
bool uses_s3_access(const ForeignServerInfo& server);

// An object-store wrapper for the server. Nothing is checked or sent until a
// scan or modification begins.
std::unique_ptr<ForeignDataWrapper> create_s3_wrapper(const ForeignServerInfo& server);

}  // namespace ostrel
