// Creation of a wrapper instance for a foreign server.
#pragma once

#include <memory>

#include "core/interface.hpp"
#include "fdw_adapter/pg/base.hpp"

namespace ostrel {

// A new instance of the server's wrapper type, built from the server's name,
// type, version and options. Never returns a failure: every error is raised.
std::unique_ptr<ForeignDataWrapper> create_fdw_instance_from_server_id(Oid server_id);

}  // namespace ostrel
