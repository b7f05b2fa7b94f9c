// Signature Version 4 for requests to an S3 endpoint.
#include "core/s3/sigv4.hpp"

#include <algorithm>
#include <map>

#include "core/s3/store_error.hpp"

#include "core/core_only.hpp"

namespace ostrel::s3 {

namespace {

// Percent-encoding uses upper-case hex digits, while digests are written in lower-case hex.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// The RFC 3986 unreserved characters, the only bytes uri_encode leaves as they are.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// The HTTP token characters, which check_header requires of every byte of a header name.
bool token_char(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Trims spaces and tabs at both ends and folds each run of spaces to one.
std::string canonical_value(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Only spaces fold. A tab inside the value stays, so "  a   b\t" gives "a b" but "a\t\tb"
        // is unchanged.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

void check_header(const std::string& name, const std::string& value) {
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(),
                                                      [](char c) { return token_char(static_cast<unsigned char>(c)); });
    if (!name_ok)
        throw S3Error(state::kInvalidParameterValue, "invalid HTTP header name \"" + printable(name, 64) + "\"");
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. The
    // message names the header, which is a checked token, and never its value.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw S3Error(state::kInvalidParameterValue,
                      "the value of HTTP header \"" + name + "\" contains a line break or NUL byte");
}

// An access key id goes into the Authorization header as it is, between
// "Credential=" and the scope's '/': anything but these characters could
// change how the header reads.
void check_access_key_id(std::string_view id) {
    const bool ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return unreserved(static_cast<unsigned char>(c)) || c == '+' || c == '=';
    });
    if (!ok)
        throw S3Error(state::kFdwInvalidOptionValue, "invalid access key id",
                      std::string("An access key id has 1 to 128 letters, digits and the characters - _ . ~ + =."));
}

Digest mac(const SigningHash& hash, const Digest& key, std::string_view data) {
    // The digest's raw bytes become the next key. signing_key chains its steps through this.
    return hash.hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), data);
}

}  // namespace

std::string hex(const Digest& digest) {
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        // High nibble first: byte 0xAB gives "ab".
        out += kHexLower[b >> 4];
        out += kHexLower[b & 15];
    }
    return out;
}

// Encoding works byte by byte, so a UTF-8 character becomes several escapes: "é" gives "%C3%A9". A
// space gives "%20", and '/' gives "%2F" unless kept.
std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte) || (keep_slash && c == '/')) {
            out += c;
        } else {
            out += '%';
            out += kHexUpper[byte >> 4];
            out += kHexUpper[byte & 15];
        }
    }
    return out;
}

std::string encoded_path(std::string_view path) {
    if (path.empty() || path.front() != '/')
        throw S3Error(state::kInvalidParameterValue, "a request path must begin with \"/\"");
    // Slashes are kept and nothing is merged or dropped, so "/b/a b" gives "/b/a%20b" and "/b//k"
    // stays with its double slash.
    return uri_encode(path, true);
}

std::string canonical_query(const QueryParams& params) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(params.size());
    for (const auto& [name, value] : params) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    // Pairs are sorted after encoding, by encoded name and then encoded value, so the order
    // follows the bytes sent: {("b","2"), ("a","x y")} gives "a=x%20y&b=2". No params gives "".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string SigningScope::text() const { return date + "/" + region + "/" + service + "/aws4_request"; }

CanonicalRequest canonical_request(const HttpRequest& request) {
    // Lower-case name to its values joined in the order given; the map sorts
    // the names.
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.headers) {
        check_header(name, value);
        // Names that differ only in case merge into one line: "X-A: 1" then "x-a: 2" give
        // "x-a:1,2".
        auto [slot, fresh] = headers.try_emplace(lower(name), canonical_value(value));
        if (!fresh) slot->second += "," + canonical_value(value);
    }
    CanonicalRequest out;
    std::string block;
    for (const auto& [name, value] : headers) {
        block.append(name).append(":").append(value).append("\n");
        if (!out.signed_headers.empty()) out.signed_headers += ';';
        out.signed_headers += name;
    }
    // Each header line ends in "\n" and one more "\n" follows the block, leaving a blank line
    // before the signed names. The payload hash ends the text with no newline.
    out.text = request.method + "\n" + encoded_path(request.path) + "\n" + canonical_query(request.query) + "\n" +
               block + "\n" + out.signed_headers + "\n" + request.payload_hash;
    return out;
}

std::string string_to_sign(std::string_view amz_date, const SigningScope& scope, std::string_view canonical,
                           const SigningHash& hash) {
    return std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" + scope.text() + "\n" +
           hex(hash.sha256(canonical));
}

Digest signing_key(std::string_view secret_access_key, const SigningScope& scope, const SigningHash& hash) {
    const std::string first = "AWS4" + std::string(secret_access_key);
    // The first link is keyed with "AWS4" plus the secret over the day. Each later link is keyed
    // with the previous digest.
    Digest key = hash.hmac_sha256(first, scope.date);
    key = mac(hash, key, scope.region);
    key = mac(hash, key, scope.service);
    return mac(hash, key, "aws4_request");
}

std::string authorization(const HttpRequest& request, const Credentials& credentials, std::string_view amz_date,
                          const SigningScope& scope, const SigningHash& hash) {
    // The id is checked before anything is hashed, so a bad id fails without signing.
    check_access_key_id(credentials.access_key_id);
    const CanonicalRequest canonical = canonical_request(request);
    const std::string to_sign = string_to_sign(amz_date, scope, canonical.text, hash);
    const Digest signature = mac(hash, signing_key(credentials.secret_access_key, scope, hash), to_sign);
    return std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" + scope.text() +
           ", SignedHeaders=" + canonical.signed_headers + ", Signature=" + hex(signature);
}

std::string amz_date(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[20];
    // The 16 characters and the NUL fit in 20 bytes. strftime returns the length without the NUL.
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(text, length);
}

void sign_request(HttpRequest& request, const Credentials& credentials, std::string_view region, std::time_t time,
                  const SigningHash& hash) {
    const std::string date = amz_date(time);
    // The day is the first eight characters of the same time string, so the scope and x-amz-date
    // agree.
    const SigningScope scope{date.substr(0, 8), std::string(region), "s3"};
    // These headers are appended before authorization() runs, so they are signed together with the
    // caller's headers. Authorization is appended afterwards and is not part of its own signature.
    request.headers.emplace_back("x-amz-date", date);
    request.headers.emplace_back("x-amz-content-sha256", request.payload_hash);
    if (!credentials.session_token.empty())
        request.headers.emplace_back("x-amz-security-token", credentials.session_token);
    std::string value = authorization(request, credentials, date, scope, hash);
    request.headers.emplace_back("Authorization", std::move(value));
}

}  // namespace ostrel::s3
