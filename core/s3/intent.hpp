// The durable record of a transaction's object-store changes: written before
// the transaction's commit record (as core/fs/intent.hpp's are, in their own
// directory, kind "s3"), it names each change's store, bucket, key and
// upload, so that a change a crash interrupted after the commit can be made
// by the next backend that uses the bucket, and an aborted transaction's
// uploads aborted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/s3/location.hpp"

namespace ostrel::s3 {

inline constexpr std::string_view kIntentKind = "s3";

struct IntentChange {
    std::string endpoint;  // Endpoint::text()
    std::string region;
    AddressingStyle style = AddressingStyle::kPath;
    std::string bucket;
    std::string key;                       // the whole key
    std::optional<std::string> upload_id;  // none for a removal
    std::string part_etag;
};

struct Intent {
    std::uint64_t system_id = 0;
    std::uint64_t transaction = 0;
    std::uint32_t database = 0;
    std::vector<IntentChange> changes;  // each key once, in the order they are made
};

// The log of the uploads a transaction has begun (kind "s3-uploads", named
// as its record would be), so that the uploads of a backend that died
// before its commit can be aborted: a sequence of entries, each sealed on
// its own, read up to the first torn one.
inline constexpr std::string_view kUploadLogKind = "s3-uploads";

struct UploadEntry {
    std::string endpoint;
    std::string bucket;
    std::string key;
    std::string upload_id;
};

std::string encode_upload_entry(const UploadEntry& entry);
std::vector<UploadEntry> decode_upload_log(std::string_view bytes);

std::string encode_intent(const Intent& intent);
// None for anything encode_intent did not make (a torn or foreign file, or
// fields a change could not have: a bad endpoint or bucket, an empty key).
std::optional<Intent> decode_intent(std::string_view bytes);

}  // namespace ostrel::s3
