// Request signing for the S3 API (Signature Version 4 with HMAC-SHA256):
// the canonical request, the string to sign, the signing key and the
// Authorization header, and the one encoding of paths and query strings that
// both the signature and the request on the wire use, so that what is signed
// is exactly what is sent.
//
// The hash and the MAC come from the caller (the module's crypto provider);
// this file computes no digest itself.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::s3 {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 and HMAC-SHA256, as the module's crypto provider offers them.
class SigningHash {
public:
    virtual ~SigningHash() = default;
    virtual Digest sha256(std::string_view data) const = 0;
    // `key` is raw bytes (a previous MAC, or the secret with its prefix).
    virtual Digest hmac_sha256(std::string_view key, std::string_view data) const = 0;
};

// Lower-case hexadecimal.
std::string hex(const Digest& digest);

// The hex SHA-256 of an empty body, and the payload marker of a body that is
// not hashed (allowed over TLS).
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encodes every byte but the unreserved characters A-Z a-z 0-9 - _ . ~
// (upper-case hex digits); '/' is kept when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// The absolute path of a request as sent and as signed: each segment
// encoded, the slashes kept, nothing normalised ("a/../b" and "a//b" stay as
// they are, as object keys may contain them). `path` must begin with '/'.
std::string encoded_path(std::string_view path);

// Query parameters, names and values unencoded.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The query string as sent and as signed: names and values encoded, sorted
// by name then value, each pair as name=value (also with an empty value),
// joined by '&'.
std::string canonical_query(const QueryParams& params);

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty for long-term credentials
};

// The scope of a signature: day (YYYYMMDD), region and service ("s3").
struct SigningScope {
    std::string date;
    std::string region;
    std::string service;

    // date/region/service/aws4_request
    std::string text() const;
};

// An HTTP request to sign. `path` is unencoded (the bucket and the key as
// they are, beginning with '/'); `headers` are the headers to sign, sent as
// given (the caller includes Host); `payload_hash` is the hex SHA-256 of
// the body or kUnsignedPayload.
struct HttpRequest {
    std::string method;
    std::string path;
    QueryParams query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload_hash;
};

struct CanonicalRequest {
    std::string text;
    std::string signed_headers;  // the lower-case header names, sorted, ';'-separated
};

// The canonical request: method, encoded path, canonical query, the headers
// with lower-case names sorted by name (values trimmed, runs of spaces
// folded to one, repeated names joined by ',' in the order given), the
// signed header names and the payload hash, one per line. A header name
// that is not an HTTP token, or a name or value with a line break or NUL
// byte, is an S3Error (22023) naming the header but not its value.
CanonicalRequest canonical_request(const HttpRequest& request);

// "AWS4-HMAC-SHA256", the time (YYYYMMDDTHHMMSSZ), the scope and the hex
// SHA-256 of the canonical request, one per line.
std::string string_to_sign(std::string_view amz_date, const SigningScope& scope, std::string_view canonical,
                           const SigningHash& hash);

// HMAC chain "AWS4" + secret -> date -> region -> service -> "aws4_request".
Digest signing_key(std::string_view secret_access_key, const SigningScope& scope, const SigningHash& hash);

// The value of the Authorization header of `request` signed at `amz_date`.
std::string authorization(const HttpRequest& request, const Credentials& credentials, std::string_view amz_date,
                          const SigningScope& scope, const SigningHash& hash);

// The time as SigV4 writes it: YYYYMMDDTHHMMSSZ (UTC).
std::string amz_date(std::time_t time);

// Signs `request` for the S3 service of `region` at `time`: adds the headers
// x-amz-date, x-amz-content-sha256 (the payload hash) and, with a session
// token, x-amz-security-token, then Authorization, which is not signed.
void sign_request(HttpRequest& request, const Credentials& credentials, std::string_view region, std::time_t time,
                  const SigningHash& hash);

}  // namespace ostrel::s3
