// The request signer's SHA-256 and HMAC-SHA256 taken from a crypto provider,
// so that object-store requests are signed by the module's FIPS primitives.
#pragma once

#include "core/s3/sigv4.hpp"
#include "crypto/crypto_lib.hpp"

namespace ostrel::crypto {

class ProviderSigningHash final : public s3::SigningHash {
public:
    // A CryptoError when `provider` offers no SHA-256 or HMAC-SHA256. The
    // provider must outlive this object.
    explicit ProviderSigningHash(const CryptoProvider& provider);

    s3::Digest sha256(std::string_view data) const override;
    s3::Digest hmac_sha256(std::string_view key, std::string_view data) const override;

private:
    const Hash* hash_;
    const Hmac* hmac_;
};

}  // namespace ostrel::crypto
