// What an object-store location's options say: the bucket and key prefix a
// table lists and writes under, the client's settings (endpoint, region,
// addressing style, timeouts, retries), and the credentials of a user
// mapping. Every value is checked here; a bad one is an S3Error (HV024)
// naming the option, never a credential's value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/option_map.hpp"
#include "core/s3/client.hpp"
#include "core/s3/sigv4.hpp"

namespace ostrel::s3 {

struct LocationConfig {
    std::string bucket;
    // The location's prefix followed by the table's "path": "" or ending
    // with '/'. Every key of the table is relative to it.
    std::string prefix;
    ClientSettings client;
};

// From the server's options (url, endpoint, region, addressing_style,
// connect_timeout_ms, read_timeout_ms, retries, max_connections) and the
// table's (path).
LocationConfig location_config(const OptionMap& server, const OptionMap& table);

// The credentials of a user mapping's options: access_key_id and
// secret_access_key, with an optional session_token; nothing for
// anonymous 'true' (requests sent unsigned). Anything else is an S3Error
// (28000) naming what is missing.
std::optional<Credentials> mapping_credentials(const OptionMap& mapping, std::string_view server_name);

}  // namespace ostrel::s3
