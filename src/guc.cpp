// Registration of the module's settings.
#include "src/guc.hpp"

#include "core/fs/confine.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"

extern "C" {
#include "utils/guc.h"
}

namespace ostrel {

namespace {
// The boot value. The variable starts out pointing here, as the server's own
// string settings do; registration replaces the pointer with the server's
// copy and never frees or writes through this one.
char boot_value[] = "/tmp/ostrel";
char no_fault_point[] = "";
char no_endpoints[] = "";
char no_ca_file[] = "";
}  // namespace

char* ALLOWED_LOCAL_FS_PATHS = boot_value;
char* FAULT_POINT = no_fault_point;
char* ALLOWED_S3_ENDPOINTS = no_endpoints;
char* S3_CA_FILE = no_ca_file;

const std::vector<std::string>& allowed_local_fs_roots() {
    static std::string parsed_text;
    static std::vector<std::string> roots;
    const char* setting = ALLOWED_LOCAL_FS_PATHS != nullptr ? ALLOWED_LOCAL_FS_PATHS : "";
    if (parsed_text != setting) {
        // The text is noted once the roots are made: a failure between
        // leaves the cache to parse again next time.
        parsed_text.clear();
        roots = fs::parse_allowed_roots(setting);
        parsed_text = setting;
    }
    return roots;
}

void register_gucs() {
    pg::guarded([] {
        DefineCustomStringVariable("ostrel.allowed_local_fs_paths", "Allowed local filesystem paths",
                                   "List of path roots that are allowed to be prefixes of local filesystem storage "
                                   "locations, separated with a colon",
                                   &ALLOWED_LOCAL_FS_PATHS, boot_value, PGC_SUSET, GUC_NO_RESET_ALL, nullptr, nullptr,
                                   nullptr);
        DefineCustomStringVariable("ostrel.allowed_s3_endpoints", "Object-store endpoints locations may use",
                                   "List of scheme://host[:port] that object-store locations may send requests to, "
                                   "separated with commas; empty allows none",
                                   &ALLOWED_S3_ENDPOINTS, no_endpoints, PGC_SUSET, GUC_NO_RESET_ALL, nullptr, nullptr,
                                   nullptr);
        DefineCustomStringVariable("ostrel.s3_ca_file", "Certificate authorities for https object-store endpoints",
                                   "PEM file of the certificate authorities to trust; empty for the system's",
                                   &S3_CA_FILE, no_ca_file, PGC_SUSET, GUC_NO_RESET_ALL, nullptr, nullptr, nullptr);
        // Not shown or listed: it exists for crash tests of the commit of
        // filesystem changes, and a backend that reaches the named step
        // kills itself (or, with ":pause", waits there).
        DefineCustomStringVariable("ostrel.fault_point", "Commit step at which a backend stops, for crash tests",
                                   nullptr, &FAULT_POINT, no_fault_point, PGC_SUSET,
                                   GUC_NO_SHOW_ALL | GUC_NOT_IN_SAMPLE, nullptr, nullptr, nullptr);
    });
}

}  // namespace ostrel
