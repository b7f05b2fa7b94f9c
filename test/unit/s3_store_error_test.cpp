// The store's refusals and failed transfers as SQLSTATEs, messages and
// details, and which of them a caller may retry.
#include "core/s3/store_error.hpp"

#include <gtest/gtest.h>

namespace ostrel::s3 {
namespace {

// Each case pairs an HTTP status and an optional S3 error code with the SQLSTATE and retry flag
// the failure must carry. The table shows that a known code decides first, so 403 with
// QuotaExceeded or RequestTimeTooSkewed does not take the state of a bare 403. With no document,
// or with a code the mapping does not know, the status alone decides.
TEST(StoreError, ResponsesMapToSqlstates) {
    struct Case {
        int status;
        const char* code;  // null: no error document
        const char* sqlstate;
        bool retryable;
    };
    // Only 5xx statuses and the RequestTimeout code are retryable. RequestTimeTooSkewed,
    // InvalidArgument and an unlisted status such as 418 share the catch-all state but are not
    // retried.
    const Case cases[] = {
        {403, "InvalidAccessKeyId", "28000", false},
        {403, "SignatureDoesNotMatch", "28000", false},
        {400, "ExpiredToken", "28000", false},
        {401, nullptr, "28000", false},
        {403, "AccessDenied", "42501", false},
        {403, nullptr, "42501", false},
        {403, "QuotaExceeded", "53100", false},
        {404, "NoSuchBucket", "58P01", false},
        {404, "NoSuchKey", "58P01", false},
        {404, nullptr, "58P01", false},
        {412, "PreconditionFailed", "40001", false},
        {412, nullptr, "40001", false},
        {409, "ConditionalRequestConflict", "40001", false},
        {400, "EntityTooLarge", "54000", false},
        {413, nullptr, "54000", false},
        {400, "KeyTooLongError", "22023", false},
        {400, "InvalidBucketName", "HV024", false},
        {400, "AuthorizationHeaderMalformed", "HV024", false},
        {301, "PermanentRedirect", "HV024", false},
        {307, nullptr, "HV024", false},
        {403, "RequestTimeTooSkewed", "58030", false},
        {500, "InternalError", "58030", true},
        {503, "SlowDown", "58030", true},
        {503, nullptr, "58030", true},
        {400, "RequestTimeout", "58030", true},
        {502, nullptr, "58030", true},
        {400, "InvalidArgument", "58030", false},
        {418, nullptr, "58030", false},
        // An unknown code leaves the status to decide.
        {403, "SomethingNew", "42501", false},
        {404, "SomethingNew", "58P01", false},
    };
    for (const Case& c : cases) {
        // A missing document is labelled "-" so a failing row can still be told apart from a row
        // with a code.
        SCOPED_TRACE(std::to_string(c.status) + " " + (c.code ? c.code : "-"));
        std::optional<ErrorDocument> document;
        // Only the code varies between cases; the document's message and request id stay the same,
        // so they cannot affect the mapping.
        if (c.code) document = ErrorDocument{c.code, "m", "r"};
        const StoreFailure failure = failure_from_response(c.status, document, "listing bucket \"b\"");
        EXPECT_EQ(unpack_sqlstate(failure.sqlstate), c.sqlstate);
        EXPECT_EQ(failure.retryable, c.retryable);
        // rfind at position 0 is a prefix test: the message must start with the action text
        // followed by " failed: ", whatever the reason that follows.
        EXPECT_EQ(failure.message.rfind("listing bucket \"b\" failed: ", 0), 0u) << failure.message;
    }
}

TEST(StoreError, DetailCarriesCodeAndRequestId) {
    // The message gives a wording of its own ("the bucket does not exist") rather than the store's
    // text. The detail joins status, code, request id and the store's message with "; ", in that
    // order.
    const StoreFailure failure = failure_from_response(
        404, ErrorDocument{"NoSuchBucket", "The specified bucket does not exist", "tx0001"}, "listing bucket \"b\"");
    EXPECT_EQ(failure.message, "listing bucket \"b\" failed: the bucket does not exist");
    EXPECT_EQ(failure.detail,
              "HTTP status 404; S3 error code \"NoSuchBucket\"; request id \"tx0001\"; "
              "message \"The specified bucket does not exist\"");
    // to_error carries both the SQLSTATE and the detail into the S3Error unchanged.
    const S3Error error = failure.to_error();
    EXPECT_EQ(unpack_sqlstate(error.sqlstate()), "58P01");
    EXPECT_EQ(error.detail(), failure.detail);

    // With no error document the detail holds only the status part.
    EXPECT_EQ(failure_from_response(503, std::nullopt, "reading \"k\"").detail, "HTTP status 503");

    // What the store wrote is shown on one line and cut short.
    const StoreFailure hostile =
        failure_from_response(400, ErrorDocument{"Bad\r\nCode", std::string(1000, 'm'), "r\x1B[2J"}, "x");
    // No control byte from the store survives into the detail, and the 1000-byte message is cut so
    // the whole detail stays under 400 bytes.
    EXPECT_EQ(hostile.detail.find_first_of("\r\n\x1B"), std::string::npos) << hostile.detail;
    EXPECT_LT(hostile.detail.size(), 400u);
}

TEST(StoreError, Printable) {
    // Each control byte (tab, newline, DEL) becomes one space, so the length is kept:
    // "a\tb\nc\x7F" gives "a b c ".
    EXPECT_EQ(printable("a\tb\nc\x7F"), "a b c ");
    // The second argument is a byte limit; a cut text keeps the first 3 bytes and gets "..."
    // appended.
    EXPECT_EQ(printable("abcdef", 3), "abc...");
    // A cut never splits a character: "é" is two bytes.
    EXPECT_EQ(printable("a\xC3\xA9", 2), "a...");
    // With a limit of 2, "a" plus the first byte of "é" would split a character, so only "a" is
    // kept. Here the first "é" fills both bytes exactly and stays whole.
    EXPECT_EQ(printable("\xC3\xA9\xC3\xA9", 2), "\xC3\xA9...");
}

// Resolve, connect and TLS problems share one state, and of these only connect is retryable.
// Timeouts and broken transfers share another state and are both retried.
TEST(StoreError, TransportFailures) {
    struct Case {
        TransportProblem problem;
        const char* sqlstate;
        bool retryable;
    };
    const Case cases[] = {
        {TransportProblem::kResolve, "HV00N", false}, {TransportProblem::kConnect, "HV00N", true},
        {TransportProblem::kTls, "HV00N", false},     {TransportProblem::kTimeout, "58030", true},
        {TransportProblem::kTransfer, "58030", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sqlstate);
        // Every problem gets the same text, so the detail depends on the text alone; its trailing
        // newline comes back as a space, as printable would give.
        const StoreFailure failure = failure_from_transport(c.problem, "Could not resolve host: h\n", "listing");
        EXPECT_EQ(unpack_sqlstate(failure.sqlstate), c.sqlstate);
        EXPECT_EQ(failure.retryable, c.retryable);
        EXPECT_EQ(failure.detail, "Could not resolve host: h ");
    }
}

}  // namespace
}  // namespace ostrel::s3
