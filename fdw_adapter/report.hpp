// Reporting from the adapter: errors, warnings and trace lines, each with
// the reporting code's location, and the detail "Dizuvori" on errors and
// warnings.
#pragma once

#include <string>

#include "core/error.hpp"
#include "fdw_adapter/pg/base.hpp"

extern "C" {
// The message thresholds, declared as utils/guc.h declares them (a header
// too heavy for every file that reports); report.cpp includes it, so the
// compiler checks that the two agree.
extern PGDLLIMPORT int log_min_messages;
extern PGDLLIMPORT int client_min_messages;
}

namespace ostrel {

inline constexpr const char* kReportDetail = "Dizuvori";

// Raises an AdapterError at ERROR; the callback frame reports it.
[[noreturn]] void report_error(int32_t sqlstate, std::string message,
                               SourceLocation location = SourceLocation::current());

// Reports a message below ERROR at once (the server decides whether it is
// logged or sent) and returns.
void report(int elevel, int32_t sqlstate, const char* message, const char* detail,
            SourceLocation location = SourceLocation::current());

// Reports a WARNING (SQLSTATE 01000, detail "Dizuvori") and returns.
void report_warning(const std::string& message, SourceLocation location = SourceLocation::current());

// Reports "---> " + the callback's name at DEBUG2 and returns. Nothing is
// built when DEBUG2 is neither logged nor sent to the client.
void report_trace(const char* callback_name, SourceLocation location);

// Whether a DEBUG2 report could be logged or sent: false when both
// thresholds are above DEBUG2, for then the server's own test says no too.
// Asked on every callback, so it is two loads and no call.
inline bool debug2_may_be_interesting() noexcept { return log_min_messages <= DEBUG2 || client_min_messages <= DEBUG2; }

// report_trace, skipped at once in the usual case that DEBUG2 goes nowhere.
inline void trace(const char* callback_name, SourceLocation location = SourceLocation::current()) {
    if (debug2_may_be_interesting()) report_trace(callback_name, location);
}

}  // namespace ostrel
