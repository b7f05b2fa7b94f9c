// The adapter's failure types: AdapterError, an error record raised at a
// server log level, and InternalFailure, a violated invariant. Both are plain
// C++ and are turned into server reports only by the callback frame.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrel {

// Where a report comes from; captured at the call site through default
// arguments so that the server log names the reporting code, not a helper.
// Capturing costs nothing: the file name is cut out of the path only when a
// report is made, since trace lines and checks capture one on every row.
// (The column stays 0: the compiler offers no column to a default argument.)
struct SourceLocation {
    const char* path = "";
    int line = 0;
    int column = 0;
    const char* function = "";

    static SourceLocation current(const char* path = __builtin_FILE(), int line = __builtin_LINE(),
                                  const char* function = __builtin_FUNCTION()) {
        return SourceLocation{path, line, 0, function};
    }

    // The source file's name without its directories.
    const char* file() const noexcept {
        const char* base = path;
        for (const char* p = path; *p; ++p)
            if (*p == '/') base = p + 1;
        return base;
    }
};

// Packs a five-character SQLSTATE the way the server does: six bits per
// character, the first character in the lowest bits.
constexpr int32_t make_sqlstate(const char (&code)[6]) {
    int32_t packed = 0;
    for (int i = 0; i < 5; ++i) packed |= ((code[i] - '0') & 0x3F) << (6 * i);
    return packed;
}

// Unpacks a SQLSTATE into its five characters.
std::string unpack_sqlstate(int32_t sqlstate);

namespace sqlstate {
inline constexpr int32_t kSuccess = 0;  // 00000
inline constexpr int32_t kWarning = make_sqlstate("01000");
inline constexpr int32_t kFdwError = make_sqlstate("HV000");
inline constexpr int32_t kFdwInvalidStringFormat = make_sqlstate("HV00A");
inline constexpr int32_t kFdwOptionNameNotFound = make_sqlstate("HV00J");
inline constexpr int32_t kFdwUnableToCreateExecution = make_sqlstate("HV00L");
inline constexpr int32_t kInternalError = make_sqlstate("XX000");
}  // namespace sqlstate

// Server log levels the adapter reports at (values of the server's elog.h,
// checked against it where the server headers are included).
namespace level {
inline constexpr int kDebug2 = 13;
inline constexpr int kDebug1 = 14;
inline constexpr int kWarning = 19;
inline constexpr int kError = 21;
}  // namespace level

// The adapter's error record. Raised (thrown) at ERROR, it unwinds the
// callback body and is reported by the callback frame.
class AdapterError : public std::exception {
public:
    AdapterError(int32_t sqlstate, std::string message, std::optional<std::string> detail,
                 SourceLocation location = SourceLocation::current())
        : sqlstate_(sqlstate), message_(std::move(message)), detail_(std::move(detail)), location_(location) {}

    int32_t sqlstate() const noexcept { return sqlstate_; }
    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& detail() const noexcept { return detail_; }
    const SourceLocation& location() const noexcept { return location_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int32_t sqlstate_;
    std::string message_;
    std::optional<std::string> detail_;
    SourceLocation location_;
};

// A violated internal assertion or invariant. The frame reports it as ERROR
// with SQLSTATE XX000 and the message text, at the location it was raised.
class InternalFailure : public std::runtime_error {
public:
    explicit InternalFailure(const std::string& message, SourceLocation location = SourceLocation::current())
        : std::runtime_error(message), location_(location) {}
    const SourceLocation& location() const noexcept { return location_; }

private:
    SourceLocation location_;
};

// Raises an InternalFailure when the condition does not hold.
inline void ensure(bool condition, const char* message, SourceLocation location = SourceLocation::current()) {
    if (!condition) throw InternalFailure(message, location);
}

}  // namespace ostrel
