// Failures of object-store locations and how the store's answers map onto
// SQLSTATEs: the error document of a refused request (its code, message and
// request id), a failed transfer (name resolution, connection, TLS, timeout)
// and a malformed response all become one S3Error with the state a SQL user
// can act on and the store's own code and request id in the detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/objects/object_error.hpp"

namespace ostrel::s3 {

// The object backends' SQLSTATEs and error (core/objects/object_error.hpp).
namespace state = ::ostrel::objects::state;
using S3Error = objects::ObjectError;

// The body of a refused request: <Error><Code>…</Code><Message>…</Message>
// <RequestId>…</RequestId></Error>. Fields the store left out are empty.
struct ErrorDocument {
    std::string code;
    std::string message;
    std::string request_id;

    friend bool operator==(const ErrorDocument& a, const ErrorDocument& b) {
        return a.code == b.code && a.message == b.message && a.request_id == b.request_id;
    }
};

// What the store's answer to a request means for the caller.
struct StoreFailure {
    std::int32_t sqlstate;
    std::string message;
    std::string detail;
    // Whether the same request may succeed when sent again (throttling,
    // server errors, a timeout the store reported). The caller retries these
    // and reports the last one when its retries are spent.
    bool retryable;

    S3Error to_error(SourceLocation location = SourceLocation::current()) const {
        return S3Error(sqlstate, message, detail.empty() ? std::nullopt : std::optional<std::string>(detail), location);
    }
};

// The failure for an HTTP status of 300 or more and the error document that
// came with it (none when the body was empty or not an error document, as
// for HEAD). `what` names the operation and its object for the message, for
// example: listing bucket "b".
StoreFailure failure_from_response(int http_status, const std::optional<ErrorDocument>& document,
                                   std::string_view what);

// Why a transfer failed before an HTTP status arrived.
enum class TransportProblem : std::uint8_t {
    kResolve,   // the endpoint's host name did not resolve
    kConnect,   // no connection to the endpoint
    kTls,       // the TLS handshake or the peer's certificate failed
    kTimeout,   // the connect or read timeout ran out
    kTransfer,  // the connection broke or the peer sent something that is not HTTP
};

// The failure for a transfer that got no HTTP status; `client_text` is the
// HTTP client's own description, shown in the detail.
StoreFailure failure_from_transport(TransportProblem problem, std::string_view client_text, std::string_view what);

// Text from the store made safe for a message: control characters replaced
// by spaces, cut to at most `limit` bytes at a character boundary.
std::string printable(std::string_view text, std::size_t limit = 256);

}  // namespace ostrel::s3
