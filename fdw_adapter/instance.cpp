// Creation of a wrapper instance for a foreign server: the server's record
// as the wrapper sees it, then the wrapper type's constructor.
#include "fdw_adapter/instance.hpp"

#include "fdw_adapter/catalog_cache.hpp"
#include "fdw_adapter/module.hpp"

namespace ostrel {

std::unique_ptr<ForeignDataWrapper> create_fdw_instance_from_server_id(Oid server_id) {
    const std::shared_ptr<const ForeignServerInfo> info = foreign_server_info(server_id);
    return adapter_module().wrapper_type.create(*info);
}

}  // namespace ostrel
