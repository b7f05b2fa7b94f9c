// Reporting from the adapter: errors, warnings and trace lines, each with
// the reporting code's location, and the detail "Dizuvori" on errors and
// warnings.
#pragma once

#include <string>

#include "core/error.hpp"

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
void trace(const char* callback_name, SourceLocation location = SourceLocation::current());

}  // namespace ostrel
