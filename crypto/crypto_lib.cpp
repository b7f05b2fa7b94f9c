// The AWS-LC FIPS provider of the TLS-provider layer and the process-wide
// default slot. Every primitive is a thin RAII wrapper over the module's own
// API, limited to the algorithms the module approves.
#include "crypto/crypto_lib.hpp"

#include <openssl/aead.h>
#include <openssl/base.h>
#include <openssl/bytestring.h>
#include <openssl/crypto.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/service_indicator.h>

#include <atomic>
#include <mutex>
#include <utility>

#if !defined(BORINGSSL_FIPS)
#error "the crypto layer must be compiled with -DBORINGSSL_FIPS to match the FIPS module"
#endif

namespace ostrel::crypto {

namespace {

// Throws a CryptoError for `operation` with the library's pending error
// text, and leaves the library's error queue empty.
[[noreturn]] void fail(const char* operation) {
    // The message always begins with the operation name, so it stays useful even when the library
    // queue is empty; in that case it is just, say, "digest update failed".
    std::string message = std::string(operation) + " failed";
    // ERR_get_error pops only the oldest queued error, and only that one is reported; any later
    // ones are discarded by the clear below.
    const uint32_t code = ERR_get_error();
    if (code != 0) {
        // ERR_error_string_n truncates longer text to fit these 256 bytes and always terminates
        // it.
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    // Emptying the queue before throwing keeps leftover reasons from being picked up by a later,
    // unrelated failure on this thread.
    ERR_clear_error();
    throw CryptoError(message);
}

// Only a return of exactly 1 counts as success, so both 0 and negative library returns go through
// fail and throw.
void check(int ok, const char* operation) {
    if (ok != 1) fail(operation);
}

// The returned descriptors are static objects of the library; they are not owned here and never
// freed.
const EVP_MD* digest_of(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::kSha256: return EVP_sha256();
        case HashAlgorithm::kSha384: return EVP_sha384();
        case HashAlgorithm::kSha512: return EVP_sha512();
    }
    // Reachable only with a value outside the three enumerators, for example one produced by a
    // cast.
    throw CryptoError("unknown hash algorithm");
}

// ---- digests -----------------------------------------------------------------

class AwsLcHashContext final : public HashContext {
public:
    // Initialisation happens in the constructor, so any existing context is ready for update; a
    // failed init throws and no object is created.
    explicit AwsLcHashContext(const EVP_MD* md) {
        check(EVP_DigestInit_ex(ctx_.get(), md, nullptr), "digest initialisation");
    }
    // Duplicates the whole running digest state, which fork relies on; afterwards the copy and the
    // original advance independently.
    AwsLcHashContext(const AwsLcHashContext& other) {
        check(EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()), "digest copy");
    }

    void update(ByteView data) override {
        check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "digest update");
    }
    // Lets a caller read an intermediate transcript hash by finishing the fork while the original
    // keeps absorbing data.
    std::unique_ptr<HashContext> fork() const override { return std::make_unique<AwsLcHashContext>(*this); }
    Bytes finish() override {
        // Sized from the context's digest length (48 bytes for SHA-384), then trimmed to the
        // length the library reports writing.
        Bytes out(EVP_MD_CTX_size(ctx_.get()));
        unsigned int length = 0;
        check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &length), "digest finalisation");
        out.resize(length);
        return out;
    }

private:
    bssl::ScopedEVP_MD_CTX ctx_;
};

class AwsLcHash final : public Hash {
public:
    // digest_of runs here, so an unknown algorithm throws at construction rather than on first
    // use.
    explicit AwsLcHash(HashAlgorithm algorithm) : algorithm_(algorithm), md_(digest_of(algorithm)) {}
    HashAlgorithm algorithm() const override { return algorithm_; }
    std::size_t output_length() const override { return EVP_MD_size(md_); }
    // Each call returns a fresh context; the Hash object holds no running state, so one instance
    // can serve many callers.
    std::unique_ptr<HashContext> start() const override { return std::make_unique<AwsLcHashContext>(md_); }

private:
    HashAlgorithm algorithm_;
    const EVP_MD* md_;
};

// ---- HMAC --------------------------------------------------------------------

class AwsLcHmac final : public Hmac {
public:
    explicit AwsLcHmac(HashAlgorithm algorithm) : algorithm_(algorithm), md_(digest_of(algorithm)) {}
    HashAlgorithm algorithm() const override { return algorithm_; }
    std::size_t output_length() const override { return EVP_MD_size(md_); }

    // A new HMAC context is built per call, so calls share no state. Parts are fed in order, so
    // {a, b} yields the same tag as one part holding a followed by b.
    Bytes sign(ByteView key, std::initializer_list<ByteView> data) const override {
        bssl::ScopedHMAC_CTX ctx;
        check(HMAC_Init_ex(ctx.get(), key.data(), key.size(), md_, nullptr), "HMAC initialisation");
        for (const ByteView& part : data) check(HMAC_Update(ctx.get(), part.data(), part.size()), "HMAC update");
        // EVP_MAX_MD_SIZE fits any digest; the tag is then shrunk to what HMAC_Final wrote, e.g.
        // 32 bytes for SHA-256.
        Bytes tag(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        check(HMAC_Final(ctx.get(), tag.data(), &length), "HMAC finalisation");
        tag.resize(length);
        return tag;
    }

private:
    HashAlgorithm algorithm_;
    const EVP_MD* md_;
};

// ---- AEAD --------------------------------------------------------------------

class AwsLcAeadKey final : public AeadKey {
public:
    // Uses the AEAD's default tag length; a key of the wrong length makes init fail, so the
    // constructor throws and no key object exists.
    AwsLcAeadKey(const EVP_AEAD* aead, ByteView key) {
        check(EVP_AEAD_CTX_init(ctx_.get(), aead, key.data(), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr),
              "AEAD key setup");
    }

    Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext) override {
        // Room for the plaintext plus the largest overhead the AEAD can add; with a 16-byte tag,
        // 100 plaintext bytes need 116.
        Bytes out(plaintext.size() + EVP_AEAD_max_overhead(EVP_AEAD_CTX_aead(ctx_.get())));
        std::size_t length = 0;
        check(EVP_AEAD_CTX_seal(ctx_.get(), out.data(), &length, out.size(), nonce.data(), nonce.size(),
                                plaintext.data(), plaintext.size(), aad.data(), aad.size()),
              "AEAD seal");
        // Trimmed to what was written: the ciphertext followed by the tag.
        out.resize(length);
        return out;
    }

    std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView ciphertext) override {
        // Plaintext is never longer than the ciphertext, so its size is enough room; the resize
        // below drops the unused tail.
        Bytes out(ciphertext.size());
        std::size_t length = 0;
        if (EVP_AEAD_CTX_open(ctx_.get(), out.data(), &length, out.size(), nonce.data(), nonce.size(),
                              ciphertext.data(), ciphertext.size(), aad.data(), aad.size()) != 1) {
            // A forged or damaged record is an answer, not a library failure.
            ERR_clear_error();
            return std::nullopt;
        }
        out.resize(length);
        return out;
    }

private:
    bssl::ScopedEVP_AEAD_CTX ctx_;
};

class AwsLcAead final : public Aead {
public:
    // The enum has two values, so anything other than kAes128Gcm selects the AES-256 variant.
    explicit AwsLcAead(AeadAlgorithm algorithm)
        : algorithm_(algorithm),
          // The TLS 1.3 variants check the nonce construction, which is what
          // makes AES-GCM with caller-supplied nonces approved.
          aead_(algorithm == AeadAlgorithm::kAes128Gcm ? EVP_aead_aes_128_gcm_tls13() : EVP_aead_aes_256_gcm_tls13()) {}
    AeadAlgorithm algorithm() const override { return algorithm_; }
    // 16 bytes for AES-128-GCM, 32 for AES-256-GCM.
    std::size_t key_length() const override { return EVP_AEAD_key_length(aead_); }
    std::size_t nonce_length() const override { return EVP_AEAD_nonce_length(aead_); }
    std::size_t tag_length() const override { return EVP_AEAD_max_tag_len(aead_); }
    // Each key gets its own AEAD context, so state the context keeps, such as its nonce check, is
    // per key rather than per Aead object.
    std::unique_ptr<AeadKey> key(ByteView key) const override { return std::make_unique<AwsLcAeadKey>(aead_, key); }

private:
    AeadAlgorithm algorithm_;
    const EVP_AEAD* aead_;
};

// ---- key exchange ------------------------------------------------------------

int curve_of(NamedGroup group) {
    // secp256r1 is the curve the library names prime256v1.
    switch (group) {
        case NamedGroup::kSecp256r1: return NID_X9_62_prime256v1;
        case NamedGroup::kSecp384r1: return NID_secp384r1;
        case NamedGroup::kSecp521r1: return NID_secp521r1;
    }
    throw CryptoError("unknown named group");
}

class AwsLcKeyShare final : public KeyShare {
public:
    // Generation happens in the constructor, so every KeyShare holds a fresh ephemeral key pair
    // and its encoded public key from the moment it exists.
    explicit AwsLcKeyShare(NamedGroup group) : group_(group), curve_(curve_of(group)) {
        // This call reports failure with a null pointer rather than a status code, so it is tested
        // directly instead of through check.
        bssl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
        if (!ctx) fail("key generation setup");
        check(EVP_PKEY_keygen_init(ctx.get()), "key generation setup");
        check(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), curve_), "key generation setup");
        EVP_PKEY* generated = nullptr;
        // The library allocates a new key here; after reset it belongs to key_ and is freed with
        // the share.
        check(EVP_PKEY_keygen(ctx.get(), &generated), "key generation");
        key_.reset(generated);

        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key_.get());
        const EC_GROUP* ec_group = EC_KEY_get0_group(ec);
        const EC_POINT* point = EC_KEY_get0_public_key(ec);
        // With a null buffer the call only returns the encoding's length, e.g. 65 bytes for P-256
        // (one prefix byte plus two 32-byte coordinates); zero means failure.
        const std::size_t length =
            EC_POINT_point2oct(ec_group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
        if (length == 0) fail("public key encoding");
        public_key_.resize(length);
        // The second call writes the point; a length different from the first answer is treated as
        // a failure.
        if (EC_POINT_point2oct(ec_group, point, POINT_CONVERSION_UNCOMPRESSED, public_key_.data(), public_key_.size(),
                               nullptr) != length)
            fail("public key encoding");
    }

    NamedGroup group() const override { return group_; }
    const Bytes& public_key() const override { return public_key_; }

    // Both keys are uncompressed points of the same group, so their encodings must be equally long
    // (65 bytes for P-256). The length test also guarantees the first byte exists before it is
    // read.
    Bytes complete(ByteView peer_public_key) const override {
        // TLS 1.3 sends only uncompressed points (RFC 8446, 4.2.8.2).
        if (peer_public_key.size() != public_key_.size() || peer_public_key.data()[0] != 0x04)
            throw CryptoError("the peer's public key is not an uncompressed point of the group");
        // The peer's key is built on our own curve, so its point is interpreted in our group.
        bssl::UniquePtr<EC_KEY> peer(EC_KEY_new_by_curve_name(curve_));
        if (!peer) fail("peer key setup");
        const EC_GROUP* ec_group = EC_KEY_get0_group(peer.get());
        bssl::UniquePtr<EC_POINT> point(EC_POINT_new(ec_group));
        if (!point) fail("peer key setup");
        // Decoding checks that the point lies on the curve.
        check(EC_POINT_oct2point(ec_group, point.get(), peer_public_key.data(), peer_public_key.size(), nullptr),
              "peer public key decoding");
        check(EC_KEY_set_public_key(peer.get(), point.get()), "peer key setup");
        bssl::UniquePtr<EVP_PKEY> peer_key(EVP_PKEY_new());
        if (!peer_key) fail("peer key setup");
        check(EVP_PKEY_set1_EC_KEY(peer_key.get(), peer.get()), "peer key setup");

        // The derivation context is tied to our private key; the peer's public key is attached to
        // it next.
        bssl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        if (!ctx) fail("key agreement setup");
        check(EVP_PKEY_derive_init(ctx.get()), "key agreement setup");
        check(EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()), "key agreement setup");
        std::size_t length = 0;
        // The first call with a null buffer only reports the secret's length, e.g. 32 bytes for
        // P-256; the second call writes the secret.
        check(EVP_PKEY_derive(ctx.get(), nullptr, &length), "key agreement");
        Bytes secret(length);
        check(EVP_PKEY_derive(ctx.get(), secret.data(), &length), "key agreement");
        secret.resize(length);
        return secret;
    }

private:
    NamedGroup group_;
    int curve_;
    bssl::UniquePtr<EVP_PKEY> key_;
    Bytes public_key_;
};

class AwsLcKeyExchange final : public KeyExchange {
public:
    // Only the group is stored; each start() generates a new key pair, so one KeyExchange can
    // serve any number of handshakes.
    explicit AwsLcKeyExchange(NamedGroup group) : group_(group) {}
    NamedGroup group() const override { return group_; }
    std::unique_ptr<KeyShare> start() const override { return std::make_unique<AwsLcKeyShare>(group_); }

private:
    NamedGroup group_;
};

// ---- signature verification --------------------------------------------------

struct SchemeParameters {
    int key_type;  // EVP_PKEY_EC or EVP_PKEY_RSA
    int curve;     // for ECDSA: the curve the scheme binds; 0 otherwise
    bool pss;      // RSA-PSS with a salt as long as the digest
    HashAlgorithm hash;
};

// Each ECDSA scheme binds both a curve and a hash; the RSA schemes leave curve at 0, so no curve
// check runs for them, and differ only in padding and hash.
SchemeParameters parameters_of(SignatureScheme scheme) {
    switch (scheme) {
        case SignatureScheme::kEcdsaSecp256r1Sha256:
            return {EVP_PKEY_EC, NID_X9_62_prime256v1, false, HashAlgorithm::kSha256};
        case SignatureScheme::kEcdsaSecp384r1Sha384: return {EVP_PKEY_EC, NID_secp384r1, false, HashAlgorithm::kSha384};
        case SignatureScheme::kEcdsaSecp521r1Sha512: return {EVP_PKEY_EC, NID_secp521r1, false, HashAlgorithm::kSha512};
        case SignatureScheme::kRsaPkcs1Sha256: return {EVP_PKEY_RSA, 0, false, HashAlgorithm::kSha256};
        case SignatureScheme::kRsaPkcs1Sha384: return {EVP_PKEY_RSA, 0, false, HashAlgorithm::kSha384};
        case SignatureScheme::kRsaPkcs1Sha512: return {EVP_PKEY_RSA, 0, false, HashAlgorithm::kSha512};
        case SignatureScheme::kRsaPssRsaeSha256: return {EVP_PKEY_RSA, 0, true, HashAlgorithm::kSha256};
        case SignatureScheme::kRsaPssRsaeSha384: return {EVP_PKEY_RSA, 0, true, HashAlgorithm::kSha384};
        case SignatureScheme::kRsaPssRsaeSha512: return {EVP_PKEY_RSA, 0, true, HashAlgorithm::kSha512};
    }
    throw CryptoError("unknown signature scheme");
}

class AwsLcSignatureVerifier final : public SignatureVerifier {
public:
    // The scheme is resolved once here, so an unknown scheme throws at construction and verify
    // never looks it up.
    explicit AwsLcSignatureVerifier(SignatureScheme scheme) : scheme_(scheme), parameters_(parameters_of(scheme)) {}
    SignatureScheme scheme() const override { return scheme_; }

    bool verify(ByteView public_key, ByteView message, ByteView signature) const override {
        const bool valid = verify_or_reject(public_key, message, signature);
        // Rejections leave reasons in the library's queue; none is an error.
        ERR_clear_error();
        return valid;
    }

private:
    // Each check returns false at the first mismatch, so a key of the wrong type or curve is
    // turned away before any signature work.
    bool verify_or_reject(ByteView public_key, ByteView message, ByteView signature) const {
        CBS spki;
        CBS_init(&spki, public_key.data(), public_key.size());
        bssl::UniquePtr<EVP_PKEY> key(EVP_parse_public_key(&spki));
        // Bytes left after the parsed structure also reject the key, so the input must be exactly
        // one SubjectPublicKeyInfo.
        if (!key || CBS_len(&spki) != 0) return false;
        if (EVP_PKEY_id(key.get()) != parameters_.key_type) return false;
        if (parameters_.curve != 0) {
            const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key.get());
            // For example, a P-384 key presented under kEcdsaSecp256r1Sha256 fails here.
            if (ec == nullptr || EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) != parameters_.curve) return false;
        }
        bssl::ScopedEVP_MD_CTX ctx;
        // After init, pctx points into ctx and is owned by it, so it is not freed separately.
        EVP_PKEY_CTX* pctx = nullptr;
        if (EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(parameters_.hash), nullptr, key.get()) != 1) return false;
        // Padding and salt are set after init and before verifying; without this an RSA key would
        // be checked with PKCS#1 v1.5 padding. With SHA-256 the salt is 32 bytes.
        if (parameters_.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
            return false;
        // The one-shot call hashes the message and checks the signature; any result other than 1
        // counts as invalid.
        return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    }

    SignatureScheme scheme_;
    SchemeParameters parameters_;
};

// ---- random, module ----------------------------------------------------------

class AwsLcRandom final : public SecureRandom {
public:
    void fill(std::uint8_t* out, std::size_t length) const override {
        // A failed generation throws, so a normal return means the library reported success for
        // all `length` bytes.
        check(RAND_bytes(out, length), "random generation");
    }
};

class AwsLcModule final : public Module {
public:
    std::string version() const override { return awslc_version_string(); }
    // Reads the module's state on each call, unlike the provider's fips flag, which is recorded
    // once.
    bool fips_mode() const override { return FIPS_mode() == 1; }
    // Runs the module's self-tests on every call.
    bool self_test() const override { return BORINGSSL_self_test() == 1; }
};

// ---- the default slot ----------------------------------------------------------

// Written once under the mutex; read without it through the atomic pointer.
// The provider stays alive until static destruction at process exit.
struct DefaultSlot {
    // Taken only while installing; readers never lock it.
    std::mutex mutex;
    // Owns the installed provider and is never reset, so the pointer in current stays valid until
    // the process ends.
    std::unique_ptr<CryptoProvider> owner;
    // Null until the first successful install; readers load it without the mutex.
    std::atomic<const CryptoProvider*> current{nullptr};
};

// A function-local static is initialised exactly once, even when the first calls race, and exists
// before any caller needs it regardless of static initialisation order.
DefaultSlot& default_slot() {
    static DefaultSlot slot;
    return slot;
}

// Linear search that returns the first primitive whose getter yields key, so with duplicates the
// earliest wins, and null when none matches. getter is a pointer to a const member function,
// called through ->*.
template <typename Primitive, typename Key, typename Getter>
const Primitive* find(const std::vector<std::unique_ptr<const Primitive>>& primitives, Key key, Getter getter) {
    for (const auto& primitive : primitives)
        if ((primitive.get()->*getter)() == key) return primitive.get();
    return nullptr;
}

}  // namespace

// A one-shot digest built on the incremental interface; the context is local and finished exactly
// once.
Bytes Hash::hash(ByteView data) const {
    auto context = start();
    context->update(data);
    return context->finish();
}

// The tag is recomputed and compared. The size test comes first because CRYPTO_memcmp compares a
// fixed length; a 16-byte tag against a 32-byte expected one returns false without comparing.
bool Hmac::verify(ByteView key, std::initializer_list<ByteView> data, ByteView tag) const {
    const Bytes expected = sign(key, data);
    return tag.size() == expected.size() && CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

// A convenience over fill; a length of zero gives an empty vector.
Bytes SecureRandom::bytes(std::size_t length) const {
    Bytes out(length);
    fill(out.data(), out.size());
    return out;
}

// Every lookup is a linear search over a handful of entries.
const Hash* CryptoProvider::hash(HashAlgorithm algorithm) const { return find(hashes, algorithm, &Hash::algorithm); }
const Hmac* CryptoProvider::hmac(HashAlgorithm algorithm) const { return find(hmacs, algorithm, &Hmac::algorithm); }
const Aead* CryptoProvider::aead(AeadAlgorithm algorithm) const { return find(aeads, algorithm, &Aead::algorithm); }
const KeyExchange* CryptoProvider::key_exchange(NamedGroup group) const {
    return find(key_exchanges, group, &KeyExchange::group);
}
const SignatureVerifier* CryptoProvider::signature_verifier(SignatureScheme scheme) const {
    return find(signature_verifiers, scheme, &SignatureVerifier::scheme);
}

std::unique_ptr<CryptoProvider> aws_lc_fips_provider() {
    auto provider = std::make_unique<CryptoProvider>();
    provider->name = "aws-lc-fips";
    provider->module = std::make_unique<AwsLcModule>();
    // Recorded once here; if the module's state changed later, only module->fips_mode() would show
    // it.
    provider->fips = provider->module->fips_mode();
    // One hash and one HMAC are added for each algorithm, so both lists hold the same three
    // algorithms.
    for (HashAlgorithm algorithm : {HashAlgorithm::kSha256, HashAlgorithm::kSha384, HashAlgorithm::kSha512}) {
        provider->hashes.push_back(std::make_unique<AwsLcHash>(algorithm));
        provider->hmacs.push_back(std::make_unique<AwsLcHmac>(algorithm));
    }
    for (AeadAlgorithm algorithm : {AeadAlgorithm::kAes128Gcm, AeadAlgorithm::kAes256Gcm})
        provider->aeads.push_back(std::make_unique<AwsLcAead>(algorithm));
    for (NamedGroup group : {NamedGroup::kSecp256r1, NamedGroup::kSecp384r1, NamedGroup::kSecp521r1})
        provider->key_exchanges.push_back(std::make_unique<AwsLcKeyExchange>(group));
    // Every scheme the enum lists is registered, each with its own verifier.
    for (SignatureScheme scheme :
         {SignatureScheme::kEcdsaSecp256r1Sha256, SignatureScheme::kEcdsaSecp384r1Sha384,
          SignatureScheme::kEcdsaSecp521r1Sha512, SignatureScheme::kRsaPkcs1Sha256, SignatureScheme::kRsaPkcs1Sha384,
          SignatureScheme::kRsaPkcs1Sha512, SignatureScheme::kRsaPssRsaeSha256, SignatureScheme::kRsaPssRsaeSha384,
          SignatureScheme::kRsaPssRsaeSha512})
        provider->signature_verifiers.push_back(std::make_unique<AwsLcSignatureVerifier>(scheme));
    provider->random = std::make_unique<AwsLcRandom>();
    return provider;
}

// The acquire load pairs with the release store during install, so a caller that sees a non-null
// pointer also sees the fully built provider.
const CryptoProvider* default_provider() noexcept { return default_slot().current.load(std::memory_order_acquire); }

std::unique_ptr<CryptoProvider> install_default_provider(std::unique_ptr<CryptoProvider> provider) {
    DefaultSlot& slot = default_slot();
    // Null is rejected before the lock, so the slot can never be filled with nothing.
    if (!provider) throw CryptoError("no provider to install");
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The first install wins; a later provider is returned untouched and stays owned by the
    // caller.
    if (slot.owner) return provider;
    slot.owner = std::move(provider);
    // Published only after owner holds the provider, so readers never see a pointer to an unowned
    // object.
    slot.current.store(slot.owner.get(), std::memory_order_release);
    return nullptr;
}

std::optional<InstallFailure> install_provider() {
    // The provider is built before the mode check, because the fips flag is read during its
    // construction.
    auto provider = aws_lc_fips_provider();
    // A provider that calls itself FIPS must be backed by the module in FIPS
    // mode; a build against a non-FIPS library must not pass for one.
    if (!provider->fips) return InstallFailure{kModuleNotInFipsMode};
    // On failure the provider comes back here and is released on return.
    if (install_default_provider(std::move(provider)) != nullptr) return InstallFailure{kProviderAlreadyInstalled};
    // An empty optional means the provider is now the process-wide default.
    return std::nullopt;
}

}  // namespace ostrel::crypto
