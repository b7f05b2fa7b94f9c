// Reporting from the adapter. Errors travel as exceptions to the callback
// frame; lower levels go to the server at once, built by the guard's
// emit_report, the one place that builds a server report.
#include "fdw_adapter/report.hpp"

#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"

extern "C" {
#include "utils/guc.h"
}

namespace ostrel {

void report(int elevel, int32_t sqlstate, const char* message, const char* detail, SourceLocation location) {
    ensure(elevel < ERROR, "report() is for levels below ERROR; raise errors with report_error");
    // Guarded: sending the report can fail (the client gone, out of memory).
    pg::guarded(pg::emit_report, elevel, sqlstate, message, detail, location);
}

void report_error(int32_t sqlstate, std::string message, SourceLocation location) {
    throw AdapterError(sqlstate, std::move(message), std::string(kReportDetail), location);
}

void report_warning(const std::string& message, SourceLocation location) {
    report(WARNING, sqlstate::kWarning, message.c_str(), kReportDetail, location);
}

void report_trace(const char* callback_name, SourceLocation location) {
    if (!message_level_is_interesting(DEBUG2)) return;
    const std::string line = std::string("---> ") + callback_name;
    report(DEBUG2, sqlstate::kSuccess, line.c_str(), nullptr, location);
}

}  // namespace ostrel
