/*
 * Turns the option maps of a server, a table and a user mapping into a LocationConfig and optional
 * Credentials, checking each value as it is read. location_config first refuses any credential
 * option among server or table options. It then requires url and endpoint, builds the bucket and
 * prefix from the url plus the table's path, and fills ClientSettings, keeping their defaults for
 * absent options. Numeric options pass through bounded_number. mapping_credentials gives nothing
 * for anonymous 'true' and otherwise needs both key parts non-empty.
 */
#include "core/s3/config.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "core/known_options.hpp"
#include "core/s3/location.hpp"

namespace ostrel::s3 {

namespace {

// Points into the map itself, or is nullptr when the option is absent; it stays valid only while
// the map is unchanged.
const std::string* find(const OptionMap& options, const char* name) {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
}

// A whole number within [low, high], or the option's error.
std::uint32_t bounded_number(const std::string& text, const char* name, std::uint32_t low, std::uint32_t high) {
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, problem] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first non-digit, so "12ms" leaves last before end and fails.
    // "99999999999" fails with result_out_of_range. A leading '+' or space fails too.
    if (problem != std::errc() || last != end || text.empty() || value < low || value > high)
        throw S3Error(state::kFdwInvalidOptionValue,
                      std::string("invalid value for option \"") + name + "\": \"" + printable(text, 64) + "\"",
                      "It must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ".");
    return value;
}

}  // namespace

LocationConfig location_config(const OptionMap& server, const OptionMap& table) {
    // Checked before url and endpoint, so a misplaced credential is reported even when other
    // options are also missing.
    for (const OptionMap* options : {&server, &table})
        for (const auto& [name, value] : *options)
            if (option_name::is_credential(name))
                throw S3Error(state::kFdwInvalidOptionValue,
                              "option \"" + name + "\" is not allowed in the options of a server or table",
                              std::string("Credentials belong in a user mapping."));
    const std::string* url = find(server, option_name::kUrl);
    if (url == nullptr)
        throw S3Error(state::kFdwInvalidOptionValue, "an object-store location needs the server option url");
    const std::string* endpoint = find(server, option_name::kEndpoint);
    if (endpoint == nullptr)
        throw S3Error(state::kFdwInvalidOptionValue, "an object-store location needs the server option endpoint",
                      std::string("For example: endpoint 'https://s3.example.com'."));
    const S3Url parsed = parse_s3_url(*url);
    LocationConfig config;
    config.bucket = parsed.bucket;
    config.prefix = parsed.prefix;
    // The table's path goes after the url's prefix, so every key of the table lies under both.
    if (const std::string* path = find(table, option_name::kPath))
        config.prefix += key_prefix(*path, "the table option \"path\"");
    ClientSettings& client = config.client;
    client.endpoint = parse_endpoint(*endpoint);
    if (const std::string* region = find(server, option_name::kRegion)) {
        // An empty region, or one holding '/', CR or LF, is refused; any other text is kept as
        // given.
        if (region->empty() || region->find_first_of("/\r\n") != std::string::npos)
            throw S3Error(state::kFdwInvalidOptionValue, "invalid value for option \"region\"");
        client.region = *region;
    }
    if (const std::string* style = find(server, option_name::kAddressingStyle))
        client.style = parse_addressing_style(*style);
    // Timeouts accept 1 to 3600000 ms. Retries accept 0 to 10, where 0 leaves one try.
    // max_connections accepts 1 to 64.
    if (const std::string* text = find(server, option_name::kConnectTimeoutMs))
        client.connect_timeout_ms = bounded_number(*text, option_name::kConnectTimeoutMs, 1, 3600000);
    if (const std::string* text = find(server, option_name::kReadTimeoutMs))
        client.read_timeout_ms = bounded_number(*text, option_name::kReadTimeoutMs, 1, 3600000);
    if (const std::string* text = find(server, option_name::kRetries))
        client.retries = bounded_number(*text, option_name::kRetries, 0, 10);
    if (const std::string* text = find(server, option_name::kMaxConnections))
        client.max_connections = bounded_number(*text, option_name::kMaxConnections, 1, 64);
    return config;
}

std::optional<Credentials> mapping_credentials(const OptionMap& mapping, std::string_view server_name) {
    const std::string* anonymous = find(mapping, option_name::kAnonymous);
    // Only the exact text "true" makes the mapping anonymous; "TRUE" or "yes" falls through, and
    // then keys are required.
    if (anonymous != nullptr && *anonymous == "true") return std::nullopt;
    const std::string* key_id = find(mapping, option_name::kAccessKeyId);
    const std::string* secret = find(mapping, option_name::kSecretAccessKey);
    if (key_id == nullptr || secret == nullptr || key_id->empty() || secret->empty())
        throw S3Error(
            state::kInvalidAuthorization,
            "the user mapping for object-store location \"" + std::string(server_name) + "\" has no credentials",
            std::string("Give the user mapping the options access_key_id and secret_access_key, "
                        "or anonymous 'true'."));
    // The session token stays empty unless the option is present; a present empty token is kept
    // empty.
    Credentials credentials{*key_id, *secret, {}};
    if (const std::string* token = find(mapping, option_name::kSessionToken)) credentials.session_token = *token;
    return credentials;
}

}  // namespace ostrel::s3
