// Parsing of object-store urls, endpoints and the endpoint allow-list.
#include "core/s3/location.hpp"

#include <algorithm>
#include <optional>

#include "core/s3/store_error.hpp"

#include "core/core_only.hpp"

namespace ostrel::s3 {

namespace {

// ASCII only. is_lower_alnum accepts no upper-case letter, so text must be lowered before
// dns_label or valid_bucket_name sees it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Folds only the ASCII letters A-Z. Every other byte, UTF-8 included, passes unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

// Empty parts are kept and at least one part is always returned: "a..b" gives "a", "", "b"; ""
// gives one empty part; a trailing separator adds an empty last part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Four decimal components 0-255 without leading zeros.
bool dotted_ipv4(std::string_view text) {
    const auto parts = split(text, '.');
    if (parts.size() != 4) return false;
    for (std::string_view part : parts) {
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        if (std::stoi(std::string(part)) > 255) return false;
    }
    return true;
}

// One label of a lower-case host name: 1 to 63 letters, digits or '-', not beginning or ending
// with '-'.
bool dns_label(std::string_view label) {
    return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
           std::all_of(label.begin(), label.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

bool valid_host(std::string_view host) {
    // A bracketed host counts as IPv6 when its inside has a ':' and only lower-case hex digits,
    // ':' and '.'. So "[::1]" passes, and nothing further about its form is checked.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string_view inner = host.substr(1, host.size() - 2);
        return inner.find(':') != std::string_view::npos && std::all_of(inner.begin(), inner.end(), [](char c) {
                   return is_digit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
               });
    }
    if (host.empty() || host.size() > 253) return false;
    const auto labels = split(host, '.');
    if (!std::all_of(labels.begin(), labels.end(), dns_label)) return false;
    return !all_digits(labels.back()) || dotted_ipv4(host);
}

// True for bracketed IPv6 and dotted IPv4 hosts, the hosts in front of which request_target
// refuses to put a bucket label.
bool is_ip_literal(std::string_view host) { return host.front() == '[' || dotted_ipv4(host); }

// Any scheme but "https" gets 80. parse_endpoint admits only "http" and "https".
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Never returns: it throws S3Error with the invalid-option state, so callers need no return after
// it.
[[noreturn]] void bad_option(std::string message, std::string detail) {
    throw S3Error(state::kFdwInvalidOptionValue, std::move(message), std::move(detail));
}

}  // namespace

bool valid_bucket_name(std::string_view name) {
    if (name.size() < 3 || name.size() > 63) return false;
    if (!is_lower_alnum(name.front()) || !is_lower_alnum(name.back())) return false;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_lower_alnum(c) || c == '.' || c == '-'; }))
        return false;
    return name.find("..") == std::string_view::npos && !dotted_ipv4(name) && name.substr(0, 4) != "xn--";
}

// Empty components from leading, trailing or repeated slashes are skipped, and each kept one gets
// a '/': "/a//b/" gives "a/b/". Bytes from 0x80 up pass, so UTF-8 components are kept as they are.
std::string key_prefix(std::string_view path, std::string_view what) {
    std::string prefix;
    for (std::string_view part : split(path, '/')) {
        if (part.empty()) continue;
        if (part == "." || part == "..")
            bad_option("invalid " + std::string(what), "A path component may not be \".\" or \"..\".");
        // Bytes below 0x20 and DEL, which covers NUL, tab and line breaks.
        const bool control = std::any_of(part.begin(), part.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
        if (control) bad_option("invalid " + std::string(what), "The path contains a control character.");
        prefix.append(part).push_back('/');
    }
    return prefix;
}

S3Url parse_s3_url(std::string_view url) {
    constexpr std::string_view kScheme = "s3://";
    if (!starts_with_ci(url, kScheme))
        bad_option("invalid object-store url", "The url must have the form s3://bucket[/prefix].");
    // The whole url is searched, so a '?' or '#' anywhere in the prefix part is refused as well.
    if (url.find_first_of("?#") != std::string_view::npos)
        bad_option("invalid object-store url", "The url may not have a query or a fragment.");
    const std::string_view rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view bucket = rest.substr(0, slash);
    if (!valid_bucket_name(bucket))
        bad_option("invalid bucket name \"" + printable(bucket, 64) + "\"",
                   "A bucket name has 3 to 63 lower-case letters, digits, dots and hyphens, begins and ends with "
                   "a letter or digit and is not an IP address.");
    S3Url out{std::string(bucket), ""};
    if (slash != std::string_view::npos) out.prefix = key_prefix(rest.substr(slash + 1), "object-store url");
    return out;
}

std::string Endpoint::authority() const {
    // The port is shown only when it differs from the scheme's default: "http" on 443 gives
    // "host:443", and "https" on 443 gives "host".
    if (port == default_port(scheme)) return host;
    return host + ":" + std::to_string(port);
}

std::string Endpoint::text() const { return scheme + "://" + authority(); }

Endpoint parse_endpoint(std::string_view text) {
    // The endpoint as quoted in every error below, with control characters blanked and the text
    // cut to 128 bytes.
    const std::string shown = "\"" + printable(text, 128) + "\"";
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        bad_option("invalid endpoint " + shown, "An endpoint has the form scheme://host[:port].");
    Endpoint out;
    out.scheme = lower(text.substr(0, separator));
    if (out.scheme != "http" && out.scheme != "https")
        bad_option("invalid endpoint " + shown, "The scheme of an endpoint is http or https.");
    std::string_view authority = text.substr(separator + 3);
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    if (authority.find_first_of("/?#@\\") != std::string_view::npos)
        bad_option("invalid endpoint " + shown, "An endpoint has no user, path, query or fragment.");
    // The port follows the last ':' after the host (an IPv6 host ends in ']').
    std::string_view host = authority;
    std::optional<std::string_view> port;
    const std::size_t colon = authority.rfind(':');
    // Only a ':' with no ']' after it starts a port. "[::1]" has none; "[::1]:9000" gives host
    // "[::1]" and port "9000"; "h:80" gives "h" and "80".
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // The host is lowered before validation because dns_label and the IPv6 check accept only lower
    // case.
    out.host = lower(host);
    if (!valid_host(out.host))
        bad_option("invalid endpoint " + shown,
                   "The host of an endpoint is a DNS name, a dotted IPv4 address or an IPv6 address in brackets.");
    if (port) {
        // An empty, non-numeric or over-five-digit port becomes 0 and is refused, so stoi never
        // sees more than five digits. "00080" is accepted as 80, and "65536" is refused.
        const int number = all_digits(*port) && port->size() <= 5 ? std::stoi(std::string(*port)) : 0;
        if (number < 1 || number > 65535)
            bad_option("invalid endpoint " + shown, "The port of an endpoint is a number from 1 to 65535.");
        out.port = static_cast<std::uint16_t>(number);
    } else {
        out.port = default_port(out.scheme);
    }
    return out;
}

// Linear search with Endpoint's ==, so the scheme, the lowered host and the numeric port must all
// match.
bool EndpointAllowList::allows(const Endpoint& endpoint) const {
    return std::find(entries.begin(), entries.end(), endpoint) != entries.end();
}

EndpointAllowList parse_allowed_endpoints(std::string_view setting) {
    EndpointAllowList out;
    for (std::string_view entry : split(setting, ',')) {
        // Blank entries are skipped without landing in `invalid`, as are an empty setting and the
        // gap in ",,".
        const auto first = entry.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        try {
            out.entries.push_back(parse_endpoint(entry));
        } catch (const S3Error&) {
            // Only the trimmed entry text is kept; the error's own message is dropped.
            out.invalid.emplace_back(entry);
        }
    }
    return out;
}

AddressingStyle parse_addressing_style(std::string_view text) {
    // Case-sensitive: "Path" and "VIRTUAL" are refused.
    if (text == "path") return AddressingStyle::kPath;
    if (text == "virtual") return AddressingStyle::kVirtual;
    bad_option("invalid value for option \"addressing_style\": \"" + printable(text, 64) + "\"",
               "Valid values are \"path\" and \"virtual\".");
}

RequestTarget request_target(const Endpoint& endpoint, AddressingStyle style, std::string_view bucket,
                             std::string_view key) {
    RequestTarget out;
    if (style == AddressingStyle::kPath) {
        out.host = endpoint.authority();
        out.path = "/" + std::string(bucket) + (key.empty() ? "" : "/" + std::string(key));
    } else {
        if (is_ip_literal(endpoint.host))
            bad_option("virtual addressing needs an endpoint with a host name",
                       "The endpoint " + endpoint.text() + " is an IP address; use addressing_style 'path'.");
        // The endpoint is copied so authority() keeps its default-port rule while the bucket
        // becomes the first host label. The same example gives Host "b.s3.example" and path
        // "/k/x", or "/" for an empty key.
        Endpoint virtual_host = endpoint;
        virtual_host.host = std::string(bucket) + "." + endpoint.host;
        out.host = virtual_host.authority();
        out.path = "/" + std::string(key);
    }
    // The origin is built from the Host value, so in virtual style the connection goes to the
    // bucket's host name.
    out.origin = endpoint.scheme + "://" + out.host;
    return out;
}

}  // namespace ostrel::s3
