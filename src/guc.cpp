// Registration of ostrel.allowed_local_fs_paths.
#include "guc.hpp"

#include "../fdw_adapter/guard.hpp"

namespace ostrel {

namespace {
// The boot value. The variable starts out pointing here, as the server's own
// string settings do; registration replaces the pointer with the server's
// copy and never frees or writes through this one.
char boot_value[] = "/tmp/ostrel";
}  // namespace

char* ALLOWED_LOCAL_FS_PATHS = boot_value;

void register_gucs() {
    pg::guarded([] {
        DefineCustomStringVariable(
            "ostrel.allowed_local_fs_paths", "Allowed local filesystem paths",
            "List of path roots that are allowed to be prefixes of local filesystem storage "
            "locations, separated with a colon",
            &ALLOWED_LOCAL_FS_PATHS, boot_value, PGC_SUSET, GUC_NO_RESET_ALL, nullptr, nullptr,
            nullptr);
    });
}

}  // namespace ostrel
