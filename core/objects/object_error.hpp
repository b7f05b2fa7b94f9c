// The errors of object backends (the filesystem and object stores): one
// exception type with its SQLSTATE, message and optional detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/interface.hpp"

namespace ostrel::objects {

// SQLSTATEs of the object backends' errors.
namespace state {
inline constexpr std::int32_t kInsufficientPrivilege = make_sqlstate("42501");
inline constexpr std::int32_t kInvalidParameterValue = make_sqlstate("22023");
inline constexpr std::int32_t kNotNullViolation = make_sqlstate("23502");
inline constexpr std::int32_t kFeatureNotSupported = make_sqlstate("0A000");
inline constexpr std::int32_t kWrongObjectType = make_sqlstate("42809");
inline constexpr std::int32_t kProgramLimitExceeded = make_sqlstate("54000");
inline constexpr std::int32_t kUndefinedFile = make_sqlstate("58P01");
inline constexpr std::int32_t kIoError = make_sqlstate("58030");
inline constexpr std::int32_t kFdwInvalidOptionValue = make_sqlstate("HV024");
inline constexpr std::int32_t kInvalidAuthorization = make_sqlstate("28000");
inline constexpr std::int32_t kSerializationFailure = make_sqlstate("40001");
inline constexpr std::int32_t kDiskFull = make_sqlstate("53100");
inline constexpr std::int32_t kFdwUnableToEstablishConnection = make_sqlstate("HV00N");
}  // namespace state

// A failure of an object backend: SQLSTATE, message and optional detail.
// Messages name keys (paths relative to the table's directory or prefix),
// buckets and endpoints, never the server's absolute paths or a credential.
class ObjectError : public WrapperError {
public:
    ObjectError(std::int32_t sqlstate, std::string message, std::optional<std::string> detail = std::nullopt,
                SourceLocation location = SourceLocation::current())
        : WrapperError(sqlstate, std::move(message), std::move(detail), location) {}
};

}  // namespace ostrel::objects
