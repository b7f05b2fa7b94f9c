// Registration of ostrel.allowed_local_fs_paths.
#include "guc.hpp"

#include "../fdw_adapter/guard.hpp"

namespace ostrel {

char* ALLOWED_LOCAL_FS_PATHS = nullptr;

void register_gucs() {
    pg::guarded([] {
        DefineCustomStringVariable(
            "ostrel.allowed_local_fs_paths", "Allowed local filesystem paths",
            "List of path roots that are allowed to be prefixes of local filesystem storage "
            "locations, separated with a colon",
            &ALLOWED_LOCAL_FS_PATHS, "/tmp/ostrel", PGC_SUSET, GUC_NO_RESET_ALL, nullptr, nullptr,
            nullptr);
    });
}

}  // namespace ostrel
