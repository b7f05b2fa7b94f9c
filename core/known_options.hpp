// Every option ostrel reads from the catalog: its name, the options list it
// is read from, and what it means. The code that reads an option names it
// through these constants, and the validator's checks that depend on an
// option's kind (credentials kept out of the options every role can read)
// come from the table, so a new option is added here first.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel::option_name {

// Server options.
inline constexpr char kUrl[] = "url";
inline constexpr char kManagedId[] = "msl_id";
inline constexpr char kStorageAccess[] = "storage_access";
inline constexpr char kEndpoint[] = "endpoint";
inline constexpr char kRegion[] = "region";
inline constexpr char kAddressingStyle[] = "addressing_style";
inline constexpr char kConnectTimeoutMs[] = "connect_timeout_ms";
inline constexpr char kReadTimeoutMs[] = "read_timeout_ms";
inline constexpr char kRetries[] = "retries";
inline constexpr char kMaxConnections[] = "max_connections";
// Foreign-table options.
inline constexpr char kPath[] = "path";
inline constexpr char kRowidColumn[] = "rowid_column";
inline constexpr char kStartupCost[] = "startup_cost";
// User-mapping options.
inline constexpr char kAccessKeyId[] = "access_key_id";
inline constexpr char kSecretAccessKey[] = "secret_access_key";
inline constexpr char kSessionToken[] = "session_token";
inline constexpr char kAnonymous[] = "anonymous";

enum class Place : std::uint8_t { kServer, kForeignTable, kUserMapping };

struct Known {
    std::string_view name;
    Place place;
    // A secret: read only from the caller's user mapping, and refused in
    // the options of a server or table, which every role can read.
    bool credential;
    std::string_view meaning;
};

inline constexpr std::array kKnown = {
    Known{kUrl, Place::kServer, false, "the location: file:///dir or s3://bucket[/prefix]"},
    Known{kManagedId, Place::kServer, false, "the managed-location id (a uuid) of a storage location"},
    Known{kStorageAccess, Place::kServer, false, "'filesystem' or 's3': the backend that reads and writes objects"},
    Known{kEndpoint, Place::kServer, false, "s3: the store's http(s) address, checked against the allow-list"},
    Known{kRegion, Place::kServer, false, "s3: the signing region"},
    Known{kAddressingStyle, Place::kServer, false, "s3: 'path' or 'virtual'"},
    Known{kConnectTimeoutMs, Place::kServer, false, "s3: connection timeout"},
    Known{kReadTimeoutMs, Place::kServer, false, "s3: longest wait for data of a transfer"},
    Known{kRetries, Place::kServer, false, "s3: further tries of a retryable request"},
    Known{kMaxConnections, Place::kServer, false, "s3: connections a backend's client sends requests over at once"},
    Known{kPath, Place::kForeignTable, false, "the table's directory or key prefix below the location"},
    Known{kRowidColumn, Place::kForeignTable, false, "the column that identifies a row to UPDATE or DELETE"},
    Known{kStartupCost, Place::kForeignTable, false, "the planner's start-up cost of a scan"},
    Known{kAccessKeyId, Place::kUserMapping, true, "s3: the access key id"},
    Known{kSecretAccessKey, Place::kUserMapping, true, "s3: the secret access key"},
    Known{kSessionToken, Place::kUserMapping, true, "s3: a temporary credential's session token"},
    Known{kAnonymous, Place::kUserMapping, false, "s3: 'true' sends requests unsigned"},
};

// Whether `name` is a credential option.
constexpr bool is_credential(std::string_view name) {
    for (const Known& known : kKnown)
        if (known.credential && known.name == name) return true;
    return false;
}

}  // namespace ostrel::option_name
