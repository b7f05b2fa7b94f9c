// Reporting helpers shared by every callback.
#include "utils.hpp"

#include "guard.hpp"

namespace ostrel {

namespace {

// Reports below ERROR at once through the server's error machinery.
void report_now(int elevel, int32_t sqlstate, const char* message, const char* detail,
                const SourceLocation& location) {
    pg::guarded([=] {
        if (errstart(elevel, nullptr)) {
            errcode(sqlstate);
            errmsg_internal("%s", message);
            if (detail) errdetail_internal("%s", detail);
            errfinish(location.file, location.line, location.function);
        }
    });
}

}  // namespace

void report_error(int32_t sqlstate, std::string message, SourceLocation location) {
    throw AdapterError(sqlstate, std::move(message), std::string(kReportDetail), location);
}

void report_warning(const std::string& message, SourceLocation location) {
    report_now(WARNING, sqlstate::kWarning, message.c_str(), kReportDetail, location);
}

void trace(const char* callback_name, SourceLocation location) {
    if (!message_level_is_interesting(DEBUG2)) return;
    const std::string line = std::string("---> ") + callback_name;
    report_now(DEBUG2, sqlstate::kSuccess, line.c_str(), nullptr, location);
}

}  // namespace ostrel
