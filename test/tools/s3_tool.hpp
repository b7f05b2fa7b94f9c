// What the command-line tools of the object-store core share: settings from
// the environment, the FIPS module's hashes for signing, and a whole
// listing, page after page.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/s3/client.hpp"
#include "crypto/signing_hash.hpp"

namespace ostrel::tools {

// The environment variable `name`, or `fallback`; without either, a failure.
inline std::string env(const char* name, const char* fallback = nullptr) {
    const char* value = std::getenv(name);
    if (value != nullptr) return value;
    if (fallback != nullptr) return fallback;
    throw std::runtime_error(std::string(name) + " is not set");
}

inline const s3::SigningHash& fips_hash() {
    static const std::unique_ptr<crypto::CryptoProvider> provider = crypto::aws_lc_fips_provider();
    static const crypto::ProviderSigningHash hash(*provider);
    return hash;
}

inline bool never_interrupted() noexcept { return false; }

// Every object under `prefix`, `max_keys` a page, each page asked for with
// the continuation token of the one before (or after its last key).
inline std::vector<s3::ListedObject> list_all(s3::Client& client, const std::string& bucket, const std::string& prefix,
                                              std::uint32_t max_keys = 1000) {
    std::vector<s3::ListedObject> out;
    s3::ListRequest request{prefix, std::nullopt, std::nullopt, max_keys};
    for (;;) {
        s3::ListPage page = client.list(bucket, request);
        for (auto& object : page.objects) out.push_back(std::move(object));
        if (!page.is_truncated) return out;
        request.continuation_token = page.next_continuation_token;
        if (!request.continuation_token) request.start_after = out.back().key;
    }
}

}  // namespace ostrel::tools
