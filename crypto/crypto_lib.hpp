// The extension's TLS-provider layer: a crypto provider value that names the
// primitives a TLS stack needs, its implementation on AWS-LC's FIPS module, and
// the one process-wide, set-once default provider that module load installs.
//
// Plain C++: neither the server's nor the crypto library's headers are
// included here, so any part of the module can use the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::crypto {

using Bytes = std::vector<std::uint8_t>;

// A read-only view of bytes; what every primitive takes as input.
class ByteView {
public:
    constexpr ByteView() = default;
    constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    ByteView(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}
    ByteView(std::string_view text) : data_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A call into the crypto library failed; the message names the operation and
// carries the library's own error text.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class HashAlgorithm { kSha256, kSha384, kSha512 };
// Record protection as TLS 1.3 uses it (RFC 8446, 5.3): a 12-byte nonce made
// from a per-key IV and the record sequence number.
enum class AeadAlgorithm { kAes128Gcm, kAes256Gcm };
// Elliptic-curve groups for ephemeral key exchange (ECDHE).
enum class NamedGroup { kSecp256r1, kSecp384r1, kSecp521r1 };
// Signature schemes, named as TLS 1.3 names them.
enum class SignatureScheme {
    kEcdsaSecp256r1Sha256,
    kEcdsaSecp384r1Sha384,
    kEcdsaSecp521r1Sha512,
    kRsaPkcs1Sha256,
    kRsaPkcs1Sha384,
    kRsaPkcs1Sha512,
    kRsaPssRsaeSha256,
    kRsaPssRsaeSha384,
    kRsaPssRsaeSha512,
};

// An incremental hash. A TLS handshake hashes its transcript as it goes and
// needs intermediate values, hence `fork`.
class HashContext {
public:
    virtual ~HashContext() = default;
    virtual void update(ByteView data) = 0;
    // An independent copy of the state so far.
    virtual std::unique_ptr<HashContext> fork() const = 0;
    // The digest; the context must not be used afterwards.
    virtual Bytes finish() = 0;
};

class Hash {
public:
    virtual ~Hash() = default;
    virtual HashAlgorithm algorithm() const = 0;
    virtual std::size_t output_length() const = 0;
    virtual std::unique_ptr<HashContext> start() const = 0;
    Bytes hash(ByteView data) const;
};

class Hmac {
public:
    virtual ~Hmac() = default;
    virtual HashAlgorithm algorithm() const = 0;
    virtual std::size_t output_length() const = 0;
    // The tag of the concatenation of `data` under `key`.
    virtual Bytes sign(ByteView key, std::initializer_list<ByteView> data) const = 0;
    // Compares in constant time.
    bool verify(ByteView key, std::initializer_list<ByteView> data, ByteView tag) const;
};

// One direction of record protection under one key.
class AeadKey {
public:
    virtual ~AeadKey() = default;
    // Ciphertext followed by the tag. Sealing refuses a nonce whose sequence
    // part does not increase, so a nonce can never be used twice.
    virtual Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext) = 0;
    // The plaintext, or nothing when the ciphertext does not authenticate.
    virtual std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView ciphertext) = 0;
};

class Aead {
public:
    virtual ~Aead() = default;
    virtual AeadAlgorithm algorithm() const = 0;
    virtual std::size_t key_length() const = 0;
    virtual std::size_t nonce_length() const = 0;
    virtual std::size_t tag_length() const = 0;
    virtual std::unique_ptr<AeadKey> key(ByteView key) const = 0;
};

// The private half of one ephemeral key exchange; destroyed with the object.
class KeyShare {
public:
    virtual ~KeyShare() = default;
    virtual NamedGroup group() const = 0;
    // The public key as sent in TLS: an uncompressed curve point.
    virtual const Bytes& public_key() const = 0;
    // The shared secret with the peer's public key (uncompressed point);
    // a CryptoError when that key is not a valid point of the group.
    virtual Bytes complete(ByteView peer_public_key) const = 0;
};

class KeyExchange {
public:
    virtual ~KeyExchange() = default;
    virtual NamedGroup group() const = 0;
    virtual std::unique_ptr<KeyShare> start() const = 0;
};

class SignatureVerifier {
public:
    virtual ~SignatureVerifier() = default;
    virtual SignatureScheme scheme() const = 0;
    // Whether `signature` is a valid signature of `message` by the key in
    // `public_key` (DER SubjectPublicKeyInfo). False as well when the key is
    // malformed or of another type or curve than the scheme requires.
    virtual bool verify(ByteView public_key, ByteView message, ByteView signature) const = 0;
};

class SecureRandom {
public:
    virtual ~SecureRandom() = default;
    virtual void fill(std::uint8_t* out, std::size_t length) const = 0;
    Bytes bytes(std::size_t length) const;
};

// The cryptographic module behind a provider, for health checks.
class Module {
public:
    virtual ~Module() = default;
    virtual std::string version() const = 0;
    // Whether the module runs in its FIPS mode.
    virtual bool fips_mode() const = 0;
    // Runs every known-answer test of the module; true when all pass.
    virtual bool self_test() const = 0;
};

// A crypto provider: a name, whether it is a FIPS provider, and the primitives
// it offers. The provider owns them; they live as long as it does.
struct CryptoProvider {
    std::string name;
    bool fips = false;
    std::unique_ptr<const Module> module;
    std::vector<std::unique_ptr<const Hash>> hashes;
    std::vector<std::unique_ptr<const Hmac>> hmacs;
    std::vector<std::unique_ptr<const Aead>> aeads;
    std::vector<std::unique_ptr<const KeyExchange>> key_exchanges;
    std::vector<std::unique_ptr<const SignatureVerifier>> signature_verifiers;
    std::unique_ptr<const SecureRandom> random;

    // The primitive for an algorithm, or null when the provider lacks it.
    const Hash* hash(HashAlgorithm algorithm) const;
    const Hmac* hmac(HashAlgorithm algorithm) const;
    const Aead* aead(AeadAlgorithm algorithm) const;
    const KeyExchange* key_exchange(NamedGroup group) const;
    const SignatureVerifier* signature_verifier(SignatureScheme scheme) const;
};

// The provider backed by AWS-LC's FIPS module, offering only what the module
// approves. Its `fips` flag says whether the module runs in FIPS mode.
std::unique_ptr<CryptoProvider> aws_lc_fips_provider();

// The process-wide default provider: null until one is installed, then the
// same provider until the process ends.
const CryptoProvider* default_provider() noexcept;

// Makes `provider` the default when none is installed yet and returns null.
// When a default exists the slot is left as it is and `provider` is handed
// back to the caller.
std::unique_ptr<CryptoProvider> install_default_provider(std::unique_ptr<CryptoProvider> provider);

inline constexpr const char* kProviderAlreadyInstalled = "an existing crypto provider is already installed";
inline constexpr const char* kModuleNotInFipsMode = "the crypto module is not in FIPS mode";

// Why `install_provider` failed; `text` is a static string.
struct InstallFailure {
    const char* text;
};

// Builds the AWS-LC FIPS provider and makes it the process-wide default.
// Fails, releasing what it built, when a default is already installed (or
// when the module is not in FIPS mode).
std::optional<InstallFailure> install_provider();

}  // namespace ostrel::crypto
