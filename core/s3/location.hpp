// Where an object-store location points: its url s3://bucket[/prefix], the
// endpoint scheme://host[:port] that serves it, the administrator's list of
// endpoints a location may use, and the address of a request under either
// addressing style.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::s3 {

// A location's bucket and key prefix. The prefix is empty (the whole bucket)
// or ends with '/'.
struct S3Url {
    std::string bucket;
    std::string prefix;

    friend bool operator==(const S3Url& a, const S3Url& b) { return a.bucket == b.bucket && a.prefix == b.prefix; }
};

// Whether `name` is a bucket name that both addressing styles can carry: 3
// to 63 lower-case letters, digits, '.' and '-', beginning and ending with a
// letter or digit, no "..", not an IPv4 address, not beginning with "xn--".
bool valid_bucket_name(std::string_view name);

// A key prefix from a relative path (the url's path after the bucket, or a
// table's option "path"): leading, trailing and repeated slashes dropped,
// the components joined by '/' with a '/' at the end; "" and "/" give "". A
// "." or ".." component, a NUL byte or another control character is an
// S3Error (HV024) naming `what`.
std::string key_prefix(std::string_view path, std::string_view what);

// The url "s3://bucket[/prefix]" (the scheme in any case). Anything else, a
// bad bucket name, a query ('?') or fragment ('#') is an S3Error (HV024).
S3Url parse_s3_url(std::string_view url);

// An endpoint: scheme "http" or "https", host in lower case (an IPv6 address
// in brackets), and the port, the scheme's default when none was given.
struct Endpoint {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;

    // scheme://host[:port], the port shown only when it is not the scheme's
    // default.
    std::string text() const;
    // host[:port] as the Host header carries it.
    std::string authority() const;

    friend bool operator==(const Endpoint& a, const Endpoint& b) {
        return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
    }
};

// "scheme://host[:port]", optionally with one trailing '/'. No user
// information, path, query or fragment. The host is a DNS name, a dotted
// IPv4 address or a bracketed IPv6 address; a name whose last label is
// numeric must be a dotted IPv4 address (resolvers read "127.1" or
// "2130706433" as addresses). Anything else is an S3Error (HV024).
Endpoint parse_endpoint(std::string_view text);

// The endpoints the setting ostrel.allowed_s3_endpoints lists, separated by
// commas (spaces around an entry ignored). Entries that do not parse are
// kept in `invalid` and allow nothing.
struct EndpointAllowList {
    std::vector<Endpoint> entries;
    std::vector<std::string> invalid;

    // Whether `endpoint` is listed: same scheme, host text and port. Hosts
    // compare as written (after lower-casing), never resolved, so an entry
    // allows exactly the name or address it names.
    bool allows(const Endpoint& endpoint) const;
};

EndpointAllowList parse_allowed_endpoints(std::string_view setting);

enum class AddressingStyle : std::uint8_t {
    kPath,     // scheme://host/bucket/key
    kVirtual,  // scheme://bucket.host/key
};

// The server option addressing_style: "path" or "virtual"; anything else is
// an S3Error (HV024).
AddressingStyle parse_addressing_style(std::string_view text);

// Where a request for an object (or, with an empty key, for the bucket) goes:
// the origin to connect to, the Host header and the unencoded path that
// sign_request and encoded_path take.
struct RequestTarget {
    std::string origin;  // scheme://authority
    std::string host;    // the Host header's value
    std::string path;    // begins with '/'
};

RequestTarget request_target(const Endpoint& endpoint, AddressingStyle style, std::string_view bucket,
                             std::string_view key);

}  // namespace ostrel::s3
