// The object store's refusals and failed transfers as SQLSTATEs.
#include "core/s3/store_error.hpp"

#include <array>

#include "core/core_only.hpp"

namespace ostrel::s3 {

namespace {

// One outcome: the store's error code ("" when it comes from the status), the SQLSTATE, the reason
// appended after "<what> failed: ", and whether the request may be retried.
struct CodeClass {
    std::string_view code;
    std::int32_t sqlstate;
    std::string_view reason;
    bool retryable;
};

// Error codes whose meaning does not depend on the HTTP status they came
// with. The status decides for codes not listed here.
constexpr std::array kCodes = {
    CodeClass{"InvalidAccessKeyId", state::kInvalidAuthorization, "the credentials were refused", false},
    CodeClass{"SignatureDoesNotMatch", state::kInvalidAuthorization, "the credentials were refused", false},
    CodeClass{"ExpiredToken", state::kInvalidAuthorization, "the session token has expired", false},
    CodeClass{"InvalidToken", state::kInvalidAuthorization, "the session token was refused", false},
    CodeClass{"TokenRefreshRequired", state::kInvalidAuthorization, "the session token has expired", false},
    CodeClass{"AccessDenied", state::kInsufficientPrivilege, "access denied", false},
    CodeClass{"AllAccessDisabled", state::kInsufficientPrivilege, "access denied", false},
    CodeClass{"AccountProblem", state::kInsufficientPrivilege, "access denied", false},
    CodeClass{"QuotaExceeded", state::kDiskFull, "the quota is exhausted", false},
    CodeClass{"NoSuchBucket", state::kUndefinedFile, "the bucket does not exist", false},
    CodeClass{"NoSuchKey", state::kUndefinedFile, "the object does not exist", false},
    CodeClass{"NoSuchUpload", state::kUndefinedFile, "the upload does not exist", false},
    CodeClass{"PreconditionFailed", state::kSerializationFailure, "the object was changed concurrently", false},
    CodeClass{"ConditionalRequestConflict", state::kSerializationFailure, "the object was changed concurrently", false},
    CodeClass{"EntityTooLarge", state::kProgramLimitExceeded, "the object is too large", false},
    CodeClass{"KeyTooLongError", state::kInvalidParameterValue, "the key is too long", false},
    CodeClass{"InvalidObjectName", state::kInvalidParameterValue, "the key is not a valid object name", false},
    CodeClass{"InvalidBucketName", state::kFdwInvalidOptionValue, "the bucket name is invalid", false},
    CodeClass{"AuthorizationHeaderMalformed", state::kFdwInvalidOptionValue,
              "the request does not match the store's region", false},
    CodeClass{"IllegalLocationConstraintException", state::kFdwInvalidOptionValue,
              "the request does not match the store's region", false},
    CodeClass{"PermanentRedirect", state::kFdwInvalidOptionValue,
              "the bucket must be addressed through another endpoint", false},
    CodeClass{"RequestTimeTooSkewed", state::kIoError, "the clocks of the server and the store disagree", false},
    CodeClass{"InternalError", state::kIoError, "the store failed", true},
    CodeClass{"ServiceUnavailable", state::kIoError, "the store is unavailable", true},
    CodeClass{"SlowDown", state::kIoError, "the store asked to slow down", true},
    CodeClass{"RequestTimeout", state::kIoError, "the store timed out reading the request", true},
};

// Every 3xx status maps to the redirect class. Statuses not listed become a non-retryable I/O
// error; for example, 400 gives "the store refused the request". Only 408, 429, 500, 502, 503 and
// 504 are retryable.
CodeClass from_status(int status) {
    if (status >= 300 && status < 400)
        return {"", state::kFdwInvalidOptionValue, "the bucket must be addressed through another endpoint", false};
    switch (status) {
        case 401: return {"", state::kInvalidAuthorization, "the credentials were refused", false};
        case 403: return {"", state::kInsufficientPrivilege, "access denied", false};
        case 404: return {"", state::kUndefinedFile, "not found", false};
        case 412: return {"", state::kSerializationFailure, "the object was changed concurrently", false};
        case 413: return {"", state::kProgramLimitExceeded, "the object is too large", false};
        case 507: return {"", state::kDiskFull, "the store is out of space", false};
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504: return {"", state::kIoError, "the store failed", true};
        default: return {"", state::kIoError, "the store refused the request", false};
    }
}

void append_part(std::string& out, const std::string& part) {
    // Empty parts are skipped, so the detail never holds an empty "; ; " segment.
    if (part.empty()) return;
    if (!out.empty()) out += "; ";
    out += part;
}

std::string quoted(std::string_view label, const std::string& value) {
    // An empty value gives "", which append_part drops. Other values pass through printable with
    // its default limit.
    if (value.empty()) return "";
    return std::string(label) + " \"" + printable(value) + "\"";
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    // At most `limit` bytes are reserved; the text may grow past that before the cut below.
    out.reserve(text.size() < limit ? text.size() : limit);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Each control byte and DEL becomes a space, tab and newline included, so the length is
        // unchanged before the cut.
        out += (byte < 0x20 || byte == 0x7F) ? ' ' : c;
    }
    // For example, with limit 3 and "abé", where é is two bytes at 2 and 3: out[3] is a
    // continuation byte, so cut becomes 2, giving "ab...". The "..." comes on top of the limit, so
    // the result can reach limit + 3 bytes.
    if (out.size() > limit) {
        std::size_t cut = limit;
        // Back up over continuation bytes so the cut ends a whole character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "...";
    }
    return out;
}

StoreFailure failure_from_response(int http_status, const std::optional<ErrorDocument>& document,
                                   std::string_view what) {
    // The status gives the default class; a listed code in the error document replaces it.
    CodeClass cls = from_status(http_status);
    if (document) {
        // The codes in kCodes are distinct, so at most one matches. A 403 carrying "NoSuchBucket"
        // yields the undefined-file state and "the bucket does not exist", while an unknown code
        // with 503 keeps the status's retryable class.
        for (const CodeClass& known : kCodes)
            if (known.code == document->code) cls = known;
    }
    // The detail reads, for example, HTTP status 404; S3 error code "NoSuchKey"; request id "…",
    // with empty fields left out.
    std::string detail = "HTTP status " + std::to_string(http_status);
    if (document) {
        append_part(detail, quoted("S3 error code", document->code));
        append_part(detail, quoted("request id", document->request_id));
        append_part(detail, quoted("message", document->message));
    }
    return StoreFailure{cls.sqlstate, std::string(what) + " failed: " + std::string(cls.reason), detail, cls.retryable};
}

StoreFailure failure_from_transport(TransportProblem problem, std::string_view client_text, std::string_view what) {
    // The connection-failure state is the default and covers resolve, connect and TLS failures;
    // timeout and transfer failures switch to the I/O-error state.
    std::int32_t sqlstate = state::kFdwUnableToEstablishConnection;
    std::string_view reason;
    bool retryable = false;
    switch (problem) {
        // Resolve and TLS failures are not retried, while connect, timeout and transfer failures
        // are.
        case TransportProblem::kResolve: reason = "could not resolve the endpoint's host name"; break;
        case TransportProblem::kConnect:
            reason = "could not connect to the endpoint";
            retryable = true;
            break;
        case TransportProblem::kTls: reason = "the TLS connection to the endpoint failed"; break;
        case TransportProblem::kTimeout:
            sqlstate = state::kIoError;
            reason = "the endpoint did not answer in time";
            retryable = true;
            break;
        case TransportProblem::kTransfer:
            sqlstate = state::kIoError;
            reason = "the connection to the endpoint failed";
            retryable = true;
            break;
    }
    // The transport client's text becomes the detail through printable, with control bytes blanked
    // and the length cut.
    return StoreFailure{sqlstate, std::string(what) + " failed: " + std::string(reason), printable(client_text),
                        retryable};
}

}  // namespace ostrel::s3
