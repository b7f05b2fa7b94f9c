// SHA-256 and HMAC-SHA256 for request signing, from a crypto provider.
#include "crypto/signing_hash.hpp"

#include <algorithm>

namespace ostrel::crypto {

namespace {

// Copies a provider output into the fixed-size digest; any other length throws, so a mismatched
// provider output never returns a partly filled digest.
s3::Digest to_digest(const Bytes& bytes) {
    s3::Digest out{};
    if (bytes.size() != out.size()) throw CryptoError("a SHA-256 output is not 32 bytes long");
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace

// Both primitives are looked up once and checked, so later calls never see null. The pointers are
// not owned, so the provider must outlive this object.
ProviderSigningHash::ProviderSigningHash(const CryptoProvider& provider)
    : hash_(provider.hash(HashAlgorithm::kSha256)), hmac_(provider.hmac(HashAlgorithm::kSha256)) {
    if (hash_ == nullptr || hmac_ == nullptr)
        throw CryptoError("the crypto provider \"" + provider.name + "\" offers no SHA-256 or HMAC-SHA256");
}

s3::Digest ProviderSigningHash::sha256(std::string_view data) const { return to_digest(hash_->hash(data)); }

s3::Digest ProviderSigningHash::hmac_sha256(std::string_view key, std::string_view data) const {
    // The key and data convert to ByteView through string_view; data is passed as a one-part list.
    return to_digest(hmac_->sign(key, {data}));
}

}  // namespace ostrel::crypto
