// Tests of the TLS-provider layer: the AWS-LC FIPS provider's primitives
// against published vectors and AWS-LC itself, the module's approval of each
// operation, and the set-once process-wide default.
#include "crypto/crypto_lib.hpp"

#include <gtest/gtest.h>
#include <openssl/bytestring.h>
#include <openssl/crypto.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>
#include <openssl/service_indicator.h>

#include <functional>
#include <string>

namespace ostrel::crypto {
namespace {

// Reads the text two hex digits at a time, so "ff01" gives {0xff, 0x01}. A trailing odd digit is
// skipped, because the loop needs i + 1 < size.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Writes two lowercase digits per byte, high nibble first, so 0xab gives "ab". The expected
// vectors are compared as text, so they must be lowercase too.
std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Copies a, then appends b. The signature test uses it to add one stray byte to an otherwise valid
// public key.
Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// One provider for the primitive tests; none of them touches the default slot.
const CryptoProvider& provider() {
    // Built on the first call and kept for the whole process, so the primitive tests share one
    // provider. The installation test builds its own providers and never uses this one.
    static const std::unique_ptr<CryptoProvider> instance = aws_lc_fips_provider();
    return *instance;
}

// ---- provider contents -----------------------------------------------------------

TEST(AwsLcFipsProvider, IsAFipsProviderOfferingEveryPrimitive) {
    const CryptoProvider& p = provider();
    EXPECT_EQ(p.name, "aws-lc-fips");
    EXPECT_TRUE(p.fips);
    ASSERT_NE(p.module, nullptr);
    // rfind with position 0 is a starts-with check. Streaming the version prints the actual string
    // when the prefix does not match.
    EXPECT_EQ(p.module->version().rfind("AWS-LC FIPS ", 0), 0u) << p.module->version();
    for (auto a : {HashAlgorithm::kSha256, HashAlgorithm::kSha384, HashAlgorithm::kSha512}) {
        ASSERT_NE(p.hash(a), nullptr);
        EXPECT_EQ(p.hash(a)->algorithm(), a);
        ASSERT_NE(p.hmac(a), nullptr);
        EXPECT_EQ(p.hmac(a)->algorithm(), a);
    }
    for (auto a : {AeadAlgorithm::kAes128Gcm, AeadAlgorithm::kAes256Gcm}) {
        ASSERT_NE(p.aead(a), nullptr);
        EXPECT_EQ(p.aead(a)->algorithm(), a);
    }
    for (auto g : {NamedGroup::kSecp256r1, NamedGroup::kSecp384r1, NamedGroup::kSecp521r1}) {
        ASSERT_NE(p.key_exchange(g), nullptr);
        EXPECT_EQ(p.key_exchange(g)->group(), g);
    }
    // The count matches the nine schemes exercised in the signature-verification test below.
    EXPECT_EQ(p.signature_verifiers.size(), 9u);
    ASSERT_NE(p.signature_verifier(SignatureScheme::kRsaPssRsaeSha384), nullptr);
    EXPECT_EQ(p.signature_verifier(SignatureScheme::kRsaPssRsaeSha384)->scheme(), SignatureScheme::kRsaPssRsaeSha384);
    EXPECT_NE(p.random, nullptr);
}

// ---- digests and HMAC ------------------------------------------------------------

struct HashCase {
    HashAlgorithm algorithm;
    std::size_t length;
    const char* sha_abc;         // FIPS 180-2 example "abc"
    const char* hmac_rfc4231_2;  // RFC 4231 test case 2
};

// Each row pairs a digest length in bytes with expected lowercase hex. A row's hex strings are
// twice that length: 64, 96 and 128 digits.
const HashCase kHashCases[] = {
    {HashAlgorithm::kSha256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {HashAlgorithm::kSha384, 48,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {HashAlgorithm::kSha512, 64,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
     "caeab1a34d4a6b4b636e070a38bce737"},
};

TEST(AwsLcFipsProvider, HashesMatchKnownAnswersOneShotIncrementalAndForked) {
    for (const HashCase& c : kHashCases) {
        const Hash& hash = *provider().hash(c.algorithm);
        EXPECT_EQ(hash.output_length(), c.length);
        // The one-shot path. The lines below must reach the same digest through a started, forked
        // and updated state.
        EXPECT_EQ(to_hex(hash.hash(std::string_view("abc"))), c.sha_abc);

        // A transcript hash: fork after "a", then finish both copies with "bc".
        auto running = hash.start();
        running->update(std::string_view("a"));
        // Taken after "a" only. Each copy must keep its own state, or the two finishes below could
        // not both match the one-shot digest.
        auto forked = running->fork();
        running->update(std::string_view("bc"));
        // Feeding "b" and "c" separately checks that how the input is split across updates does
        // not change the digest.
        forked->update(std::string_view("b"));
        forked->update(std::string_view("c"));
        EXPECT_EQ(to_hex(running->finish()), c.sha_abc);
        EXPECT_EQ(to_hex(forked->finish()), c.sha_abc);
    }
}

TEST(AwsLcFipsProvider, HmacMatchesRfc4231AndVerifiesOnlyTheExactTag) {
    for (const HashCase& c : kHashCases) {
        const Hmac& hmac = *provider().hmac(c.algorithm);
        EXPECT_EQ(hmac.output_length(), c.length);
        const std::string_view key = "Jefe";
        // The single-part form gives the reference tag. The three-part call below, including an
        // empty part, must give the same bytes.
        EXPECT_EQ(to_hex(hmac.sign(key, {std::string_view("what do ya want for nothing?")})), c.hmac_rfc4231_2);
        // The parts are concatenated.
        const Bytes tag = hmac.sign(
            key, {std::string_view("what do ya "), std::string_view(""), std::string_view("want for nothing?")});
        EXPECT_EQ(to_hex(tag), c.hmac_rfc4231_2);

        EXPECT_TRUE(hmac.verify(key, {std::string_view("what do ya want for nothing?")}, tag));
        Bytes altered = tag;
        // Flips only the lowest bit of the last byte, so verify must compare every byte of the
        // tag.
        altered.back() ^= 1;
        EXPECT_FALSE(hmac.verify(key, {std::string_view("what do ya want for nothing?")}, altered));
        // One byte short. A verify that compared only the given length would accept this prefix.
        const Bytes truncated(tag.begin(), tag.end() - 1);
        EXPECT_FALSE(hmac.verify(key, {std::string_view("what do ya want for nothing?")}, truncated));
        // The key differs only in letter case, so key bytes are used exactly as given.
        EXPECT_FALSE(hmac.verify(std::string_view("jefe"), {std::string_view("what do ya want for nothing?")}, tag));
    }
}

// ---- AEAD ------------------------------------------------------------------------

// Test cases 4 (AES-128) and 16 (AES-256) of the published GCM test vectors.
struct AeadCase {
    AeadAlgorithm algorithm;
    const char* key;
    const char* ciphertext_and_tag;
};
// The nonce, AAD and plaintext are shared by both cases; only the key and the expected output
// differ. The nonce has 24 hex digits, which is the 12 bytes checked against nonce_length below.
const char kGcmNonce[] = "cafebabefacedbaddecaf888";
const char kGcmAad[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char kGcmPlaintext[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
    "49a6b525b16aedf5aa0de657ba637b39";
// Each expected string is the ciphertext followed directly by the tag. The last 32 hex digits are
// the 16-byte tag.
const AeadCase kAeadCases[] = {
    {AeadAlgorithm::kAes128Gcm, "feffe9928665731c6d6a8f9467308308",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e091"
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {AeadAlgorithm::kAes256Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568288"
     "38c5f61e6393ba7a0abcc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// The TLS 1.3 per-record nonce: the IV with the sequence number XORed into
// its last eight bytes.
Bytes record_nonce(const Bytes& iv, std::uint64_t sequence) {
    // Needs an IV of at least eight bytes. Sequence 0 leaves the IV unchanged, and sequence 1
    // flips only the lowest bit of the last byte.
    Bytes nonce = iv;
    // At i = 0, the last byte takes the low byte of the sequence; at i = 7, the eighth-from-last
    // byte takes the high byte.
    for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
    return nonce;
}

TEST(AwsLcFipsProvider, AeadMatchesGcmVectorsAndRejectsAnyAlteration) {
    for (const AeadCase& c : kAeadCases) {
        const Aead& aead = *provider().aead(c.algorithm);
        // The key length follows from the vector: 32 hex digits give 16 bytes, and 64 give 32.
        EXPECT_EQ(aead.key_length(), from_hex(c.key).size());
        EXPECT_EQ(aead.nonce_length(), 12u);
        EXPECT_EQ(aead.tag_length(), 16u);
        const Bytes nonce = from_hex(kGcmNonce), aad = from_hex(kGcmAad);

        auto sealer = aead.key(from_hex(c.key));
        const Bytes sealed = sealer->seal(nonce, aad, from_hex(kGcmPlaintext));
        EXPECT_EQ(to_hex(sealed), c.ciphertext_and_tag);

        // A separately keyed object opens, so opening does not depend on anything the sealer's
        // object has recorded.
        auto opener = aead.key(from_hex(c.key));
        auto opened = opener->open(nonce, aad, sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(to_hex(*opened), kGcmPlaintext);

        Bytes bad_tag = sealed;
        // 0x80 flips the top bit of the tag's last byte.
        bad_tag.back() ^= 0x80;
        Bytes bad_body = sealed;
        bad_body.front() ^= 0x01;
        Bytes bad_aad = aad;
        bad_aad[0] ^= 0x01;
        EXPECT_FALSE(opener->open(nonce, aad, bad_tag).has_value());
        EXPECT_FALSE(opener->open(nonce, aad, bad_body).has_value());
        EXPECT_FALSE(opener->open(nonce, bad_aad, sealed).has_value());
        // This nonce differs from the sealing nonce in a single bit of its last byte.
        EXPECT_FALSE(opener->open(record_nonce(nonce, 1), aad, sealed).has_value());
        // Fifteen bytes is shorter than the 16-byte tag alone, so open must fail without producing
        // output.
        EXPECT_FALSE(opener->open(nonce, aad, Bytes(sealed.begin(), sealed.begin() + 15)).has_value());
    }
}

TEST(AwsLcFipsProvider, AeadSealingFollowsTheRecordSequenceAndRefusesNonceReuse) {
    const Aead& aead = *provider().aead(AeadAlgorithm::kAes128Gcm);
    // Sixteen bytes fit AES-128. The IV reuses the 12-byte GCM vector nonce.
    const Bytes key(16, 0x42), iv = from_hex(kGcmNonce);
    auto sealer = aead.key(key);
    auto opener = aead.key(key);
    // Sequences 3 to 6 are skipped, so gaps are allowed. The checks below require only that each
    // nonce be newer than the last one sealed.
    for (std::uint64_t sequence : {0, 1, 2, 7}) {
        const std::string text = "record " + std::to_string(sequence);
        // Empty AAD. Each record is opened with the same derived nonce it was sealed with.
        const Bytes sealed = sealer->seal(record_nonce(iv, sequence), {}, std::string_view(text));
        auto opened = opener->open(record_nonce(iv, sequence), {}, sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
    }
    // Sequence numbers must increase: a repeated or older nonce is refused.
    EXPECT_THROW(sealer->seal(record_nonce(iv, 7), {}, std::string_view("again")), CryptoError);
    // 3 is older than 7, so it is refused as well.
    EXPECT_THROW(sealer->seal(record_nonce(iv, 3), {}, std::string_view("older")), CryptoError);
    // After the two refusals, the next higher sequence still seals. A thrown refusal leaves the
    // sealer usable.
    EXPECT_NO_THROW(sealer->seal(record_nonce(iv, 8), {}, std::string_view("next")));
    // A key of the wrong length is refused.
    EXPECT_THROW(aead.key(Bytes(15, 0)), CryptoError);
    // AES-256 takes exactly 32 bytes, so 16 is refused even though it fits AES-128.
    EXPECT_THROW(provider().aead(AeadAlgorithm::kAes256Gcm)->key(Bytes(16, 0)), CryptoError);
}

// ---- key exchange ----------------------------------------------------------------

TEST(AwsLcFipsProvider, KeyExchangeAgreesAndRejectsInvalidPeerKeys) {
    const struct {
        NamedGroup group;
        std::size_t public_length, secret_length;
    } cases[] = {{NamedGroup::kSecp256r1, 65, 32}, {NamedGroup::kSecp384r1, 97, 48}, {NamedGroup::kSecp521r1, 133, 66}};
    for (const auto& c : cases) {
        const KeyExchange& kx = *provider().key_exchange(c.group);
        auto alice = kx.start();
        auto bob = kx.start();
        EXPECT_EQ(alice->group(), c.group);
        ASSERT_EQ(alice->public_key().size(), c.public_length);
        // 0x04 is the uncompressed-point prefix.
        EXPECT_EQ(alice->public_key()[0], 0x04);
        // Each start() must draw a fresh key, so two shares of the same group differ.
        EXPECT_NE(alice->public_key(), bob->public_key());

        const Bytes secret = alice->complete(bob->public_key());
        EXPECT_EQ(secret.size(), c.secret_length);
        // Both sides must derive the same secret from each other's public key.
        EXPECT_EQ(secret, bob->complete(alice->public_key()));

        Bytes off_curve = bob->public_key();
        // Flipping the low bit of the y coordinate leaves a point that does not satisfy the curve
        // equation, which complete must reject.
        off_curve.back() ^= 0x01;
        EXPECT_THROW(alice->complete(off_curve), CryptoError);
        // Keeps the prefix byte plus the x coordinate. For 65 bytes that is 1+64/2=33. With prefix
        // 0x02 this becomes a compressed encoding, which is refused.
        const auto half = static_cast<std::ptrdiff_t>(1 + (c.public_length - 1) / 2);
        Bytes compressed(bob->public_key().begin(), bob->public_key().begin() + half);
        compressed[0] = 0x02;
        EXPECT_THROW(alice->complete(compressed), CryptoError);
        Bytes hybrid = bob->public_key();
        // 0x06 or 0x07 marks the hybrid form. Taking the low bit from y keeps it consistent with
        // the point, yet it is still refused.
        hybrid[0] = static_cast<std::uint8_t>(0x06 | (hybrid.back() & 1));
        EXPECT_THROW(alice->complete(hybrid), CryptoError);
        // An empty key is refused.
        EXPECT_THROW(alice->complete(Bytes{}), CryptoError);
        // A key of the right length but all zero bytes is refused; its prefix is 0, not 0x04.
        EXPECT_THROW(alice->complete(Bytes(c.public_length, 0)), CryptoError);
        // A point of another group is not accepted either.
        const NamedGroup other = c.group == NamedGroup::kSecp256r1 ? NamedGroup::kSecp384r1 : NamedGroup::kSecp256r1;
        EXPECT_THROW(alice->complete(provider().key_exchange(other)->start()->public_key()), CryptoError);
    }
}

// ---- signature verification ------------------------------------------------------

bssl::UniquePtr<EVP_PKEY> generate_key(int type, int curve_or_bits) {
    // Builds either an EC key (curve NID) or an RSA key (bit count). It uses EXPECT_EQ because
    // gtest's ASSERT macros can only be used in functions that return void.
    bssl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    if (type == EVP_PKEY_EC)
        EXPECT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), curve_or_bits), 1);
    else
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), curve_or_bits), 1);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    // The UniquePtr takes ownership of the key that keygen allocated; it holds null if keygen
    // failed.
    return bssl::UniquePtr<EVP_PKEY>(key);
}

// Serializes the public key as a DER SubjectPublicKeyInfo, the form the verifiers take. The CBB
// starts with zero capacity and grows as needed.
Bytes spki_of(EVP_PKEY* key) {
    bssl::ScopedCBB cbb;
    EXPECT_EQ(CBB_init(cbb.get(), 0), 1);
    EXPECT_EQ(EVP_marshal_public_key(cbb.get(), key), 1);
    return Bytes(CBB_data(cbb.get()), CBB_data(cbb.get()) + CBB_len(cbb.get()));
}

// Signs with AWS-LC directly; pss_salt < 0 means PKCS#1 v1.5 padding.
Bytes sign(EVP_PKEY* key, const EVP_MD* md, int pss_salt, ByteView message) {
    bssl::ScopedEVP_MD_CTX ctx;
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key), 1);
    if (pss_salt >= 0) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_salt), 1);
    }
    // The first call, with a null buffer, reports the maximum signature length. The second call
    // writes the signature and may lower the length.
    std::size_t length = 0;
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()), 1);
    Bytes signature(length);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()), 1);
    // DER-encoded ECDSA signatures can be shorter than the maximum, so the vector is cut to the
    // length actually written.
    signature.resize(length);
    return signature;
}

// Generated once per process through keys(). Both the signature test and the approval test use
// these keys.
struct TestKeys {
    bssl::UniquePtr<EVP_PKEY> p256 = generate_key(EVP_PKEY_EC, NID_X9_62_prime256v1);
    bssl::UniquePtr<EVP_PKEY> p384 = generate_key(EVP_PKEY_EC, NID_secp384r1);
    bssl::UniquePtr<EVP_PKEY> p521 = generate_key(EVP_PKEY_EC, NID_secp521r1);
    bssl::UniquePtr<EVP_PKEY> rsa = generate_key(EVP_PKEY_RSA, 2048);
};

const TestKeys& keys() {
    static const TestKeys instance;
    return instance;
}

TEST(AwsLcFipsProvider, SignatureVerificationAcceptsOnlyMatchingSignaturesKeysAndSchemes) {
    const TestKeys& k = keys();
    const struct {
        SignatureScheme scheme;
        EVP_PKEY* key;
        const EVP_MD* md;
        int pss_salt;
        // For ECDSA this is a key of another curve or RSA; for RSA it is an EC key.
        EVP_PKEY* wrong_key;  // a key the scheme must refuse
    } cases[] = {
        {SignatureScheme::kEcdsaSecp256r1Sha256, k.p256.get(), EVP_sha256(), -1, k.p384.get()},
        {SignatureScheme::kEcdsaSecp384r1Sha384, k.p384.get(), EVP_sha384(), -1, k.p256.get()},
        {SignatureScheme::kEcdsaSecp521r1Sha512, k.p521.get(), EVP_sha512(), -1, k.rsa.get()},
        {SignatureScheme::kRsaPkcs1Sha256, k.rsa.get(), EVP_sha256(), -1, k.p256.get()},
        {SignatureScheme::kRsaPkcs1Sha384, k.rsa.get(), EVP_sha384(), -1, k.p384.get()},
        {SignatureScheme::kRsaPkcs1Sha512, k.rsa.get(), EVP_sha512(), -1, k.p521.get()},
        {SignatureScheme::kRsaPssRsaeSha256, k.rsa.get(), EVP_sha256(), 32, k.p256.get()},
        {SignatureScheme::kRsaPssRsaeSha384, k.rsa.get(), EVP_sha384(), 48, k.p384.get()},
        {SignatureScheme::kRsaPssRsaeSha512, k.rsa.get(), EVP_sha512(), 64, k.p256.get()},
    };
    const std::string_view message = "TLS 1.3, server CertificateVerify";
    for (const auto& c : cases) {
        // Failures are labelled with the scheme's numeric value, since one loop covers all nine
        // cases.
        SCOPED_TRACE(static_cast<int>(c.scheme));
        const SignatureVerifier& verifier = *provider().signature_verifier(c.scheme);
        const Bytes public_key = spki_of(c.key);
        const Bytes signature = sign(c.key, c.md, c.pss_salt, message);

        EXPECT_TRUE(verifier.verify(public_key, message, signature));
        EXPECT_FALSE(verifier.verify(public_key, std::string_view("TLS 1.3, client CertificateVerify"), signature));
        Bytes altered = signature;
        // Flips one bit in the middle of the signature.
        altered[altered.size() / 2] ^= 0x10;
        EXPECT_FALSE(verifier.verify(public_key, message, altered));
        // An empty signature must be rejected.
        EXPECT_FALSE(verifier.verify(public_key, message, Bytes{}));
        // The key must be of the scheme's type and curve, and well-formed.
        EXPECT_FALSE(verifier.verify(spki_of(c.wrong_key), message, signature));
        // A trailing extra byte makes the input more than one DER structure, so it is refused.
        EXPECT_FALSE(verifier.verify(concat(public_key, {0x00}), message, signature));
        // A key cut short by one byte is also refused.
        EXPECT_FALSE(verifier.verify(Bytes(public_key.begin(), public_key.end() - 1), message, signature));
        // A signature made with a different hash does not pass.
        const EVP_MD* other_md = c.md == EVP_sha256() ? EVP_sha384() : EVP_sha256();
        // SHA-256 cases are re-signed with SHA-384, and all others with SHA-256. PSS cases take
        // the other digest's length as salt, so for a SHA-384 case the salt becomes 32 and only
        // the hash differs.
        EXPECT_FALSE(verifier.verify(public_key, message,
                                     sign(c.key, other_md, c.pss_salt < 0 ? -1 : EVP_MD_size(other_md), message)));
    }
    // Valid signatures under a scheme that does not name the key's curve or
    // type: TLS 1.3 binds ECDSA schemes to one curve.
    const SignatureVerifier& p256_sha256 = *provider().signature_verifier(SignatureScheme::kEcdsaSecp256r1Sha256);
    // A valid ECDSA signature from a P-384 key over SHA-256 is refused, because this scheme names
    // P-256.
    EXPECT_FALSE(p256_sha256.verify(spki_of(k.p384.get()), message, sign(k.p384.get(), EVP_sha256(), -1, message)));
    // An EC key offered to an RSA scheme is refused, even though the signature over it is valid.
    EXPECT_FALSE(provider()
                     .signature_verifier(SignatureScheme::kRsaPkcs1Sha256)
                     ->verify(spki_of(k.p256.get()), message, sign(k.p256.get(), EVP_sha256(), -1, message)));
    // RSA-PSS in TLS 1.3 requires a salt as long as the digest.
    const Bytes no_salt = sign(k.rsa.get(), EVP_sha256(), 0, message);
    // A salt of 0 is refused; this scheme requires 32.
    EXPECT_FALSE(provider()
                     .signature_verifier(SignatureScheme::kRsaPssRsaeSha256)
                     ->verify(spki_of(k.rsa.get()), message, no_salt));
    // PKCS#1 v1.5 and PSS signatures are not interchangeable.
    const Bytes pkcs1 = sign(k.rsa.get(), EVP_sha256(), -1, message);
    // A PKCS#1 v1.5 signature from the right key is refused by the PSS verifier.
    EXPECT_FALSE(provider()
                     .signature_verifier(SignatureScheme::kRsaPssRsaeSha256)
                     ->verify(spki_of(k.rsa.get()), message, pkcs1));
}

// ---- random ----------------------------------------------------------------------

TEST(AwsLcFipsProvider, RandomFillsExactlyTheRequestedBytes) {
    const SecureRandom& random = *provider().random;
    // Two separate 32-byte draws are expected to differ.
    const Bytes a = random.bytes(32), b = random.bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // A draw of all zero bytes would mean the buffer was never written.
    EXPECT_NE(a, Bytes(32, 0));
    // A request for zero bytes gives an empty result.
    EXPECT_TRUE(random.bytes(0).empty());
    // fill writes the requested range and nothing beyond it.
    Bytes buffer(48, 0xAA);
    // Writes bytes 8 to 39 of the 48-byte buffer. The checks below confirm that the guard bytes 0
    // to 7 and 40 to 47 still hold 0xAA.
    random.fill(buffer.data() + 8, 32);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(8, 0xAA));
    EXPECT_EQ(Bytes(buffer.end() - 8, buffer.end()), Bytes(8, 0xAA));
}

// ---- FIPS approval ---------------------------------------------------------------

// Whether the module's service indicator approves what `operation` did.
bool approved(const std::function<void()>& operation) {
    // The module raises this counter when an approved service runs. Any change between the two
    // reads means at least one approved service ran inside operation.
    const uint64_t before = FIPS_service_indicator_before_call();
    operation();
    return FIPS_service_indicator_after_call() != before;
}

TEST(AwsLcFipsProvider, EveryOperationIsOneTheModuleApproves) {
    const CryptoProvider& p = provider();
    const std::string_view message = "approved?";
    // 32 bytes fit both the HMAC key and AES-256. The 12-byte IV matches the GCM nonce length.
    const Bytes key(32, 7), iv(12, 1);
    // The shares are created outside the measured lambdas, so the P-384 case measures only the
    // ECDH completion.
    const auto share = p.key_exchange(NamedGroup::kSecp384r1)->start();
    const auto peer = p.key_exchange(NamedGroup::kSecp384r1)->start();
    // Keys and signatures are prepared before measuring, so the verification cases count only
    // verification.
    const Bytes rsa_spki = spki_of(keys().rsa.get());
    const Bytes pss = sign(keys().rsa.get(), EVP_sha256(), 32, message);
    const Bytes ec_spki = spki_of(keys().p256.get());
    const Bytes ecdsa = sign(keys().p256.get(), EVP_sha256(), -1, message);

    const struct {
        const char* what;
        std::function<void()> operation;
    } cases[] = {
        {"HMAC-SHA-384", [&] { p.hmac(HashAlgorithm::kSha384)->sign(key, {message}); }},
        {"AES-256-GCM seal", [&] { p.aead(AeadAlgorithm::kAes256Gcm)->key(key)->seal(iv, {}, message); }},
        {"P-256 key generation", [&] { p.key_exchange(NamedGroup::kSecp256r1)->start(); }},
        {"P-384 ECDH", [&] { share->complete(peer->public_key()); }},
        {"RSA-PSS verification",
         [&] {
             // Checking the result here means approval is observed on a verification that actually
             // succeeded.
             EXPECT_TRUE(p.signature_verifier(SignatureScheme::kRsaPssRsaeSha256)->verify(rsa_spki, message, pss));
         }},
        {"ECDSA verification",
         [&] {
             EXPECT_TRUE(p.signature_verifier(SignatureScheme::kEcdsaSecp256r1Sha256)->verify(ec_spki, message, ecdsa));
         }},
    };
    // Each failure is labelled with its operation's name.
    for (const auto& c : cases) EXPECT_TRUE(approved(c.operation)) << c.what;
    // The indicator does tell: a non-approved use (HMAC with MD5) is not approved.
    EXPECT_FALSE(approved([] {
        uint8_t out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_md5(), "k", 1, reinterpret_cast<const uint8_t*>("m"), 1, out, &length);
    }));
}

// ---- the process-wide default ----------------------------------------------------

// The only test that touches the default slot, so that it sees the slot
// empty even when all tests run in one process.
TEST(CryptoProviderInstallation, FirstInstallationWinsAndLaterOnesFailWithTheStaticText) {
    // This holds only because no other test installs a provider.
    ASSERT_EQ(default_provider(), nullptr);

    // An empty optional means success. A failure comes back as an error carrying text.
    EXPECT_FALSE(install_provider().has_value());
    const CryptoProvider* installed = default_provider();
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->name, "aws-lc-fips");
    EXPECT_TRUE(installed->fips);
    // The module behind the installed provider is in FIPS mode and passes
    // all of its known-answer tests.
    EXPECT_EQ(FIPS_mode(), 1);
    EXPECT_TRUE(installed->module->fips_mode());
    EXPECT_TRUE(installed->module->self_test());
    EXPECT_EQ(BORINGSSL_self_test(), 1);

    // The second attempt must fail with the fixed message and leave the slot pointing to the first
    // provider.
    const auto second = install_provider();
    ASSERT_TRUE(second.has_value());
    EXPECT_STREQ(second->text, "an existing crypto provider is already installed");
    EXPECT_EQ(default_provider(), installed);

    // A provider offered to an occupied slot comes back to its owner.
    auto other = aws_lc_fips_provider();
    const CryptoProvider* offered = other.get();
    // When the slot is taken, the offered unique_ptr is handed back. Matching the raw pointer
    // shows the same object returned, not a copy.
    auto returned = install_default_provider(std::move(other));
    EXPECT_EQ(returned.get(), offered);
    EXPECT_EQ(default_provider(), installed);
}

}  // namespace
}  // namespace ostrel::crypto
