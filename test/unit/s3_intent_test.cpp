// The durable record of a transaction's object-store changes: what is
// written reads back the same, and a torn, altered or implausible record
// reads as none, so that no resolver acts on it.
#include "core/s3/intent.hpp"

#include <gtest/gtest.h>

namespace ostrel::s3 {
namespace {

// Builds the same two changes on every call, so a decoded record can be checked against a fresh
// copy. One is path-style, with a multipart upload id, a key holding a space and a non-ASCII
// letter, and a quoted etag. The other is virtual-hosted, with no upload id and an empty etag.
Intent sample() {
    Intent intent;
    intent.system_id = 0x1234567890abcdefULL;
    intent.transaction = 757;
    intent.database = 5;
    intent.changes.push_back({"http://127.0.0.1:9000", "eu", AddressingStyle::kPath, "bucket", "data/a b/ü",
                              std::string("2~upload"), "\"etag\""});
    intent.changes.push_back(
        {"https://s3.example", "us-east-1", AddressingStyle::kVirtual, "other.bucket", "data/gone", std::nullopt, ""});
    return intent;
}

// Compares every field, change by change. The size is asserted rather than expected, so the loop
// never indexes past the shorter list.
void expect_same(const Intent& a, const Intent& b) {
    EXPECT_EQ(a.system_id, b.system_id);
    EXPECT_EQ(a.transaction, b.transaction);
    EXPECT_EQ(a.database, b.database);
    ASSERT_EQ(a.changes.size(), b.changes.size());
    for (std::size_t i = 0; i < a.changes.size(); ++i) {
        EXPECT_EQ(a.changes[i].endpoint, b.changes[i].endpoint);
        EXPECT_EQ(a.changes[i].region, b.changes[i].region);
        EXPECT_EQ(a.changes[i].style, b.changes[i].style);
        EXPECT_EQ(a.changes[i].bucket, b.changes[i].bucket);
        EXPECT_EQ(a.changes[i].key, b.changes[i].key);
        EXPECT_EQ(a.changes[i].upload_id, b.changes[i].upload_id);
        EXPECT_EQ(a.changes[i].part_etag, b.changes[i].part_etag);
    }
}

TEST(S3Intent, RoundTrip) {
    // The result is compared with a second sample(), which works because sample() builds identical
    // values on each call.
    const std::optional<Intent> back = decode_intent(encode_intent(sample()));
    ASSERT_TRUE(back.has_value());
    expect_same(*back, sample());
}

TEST(S3Intent, DamagedOrImplausibleRecordsReadAsNone) {
    const std::string bytes = encode_intent(sample());
    EXPECT_FALSE(decode_intent(bytes.substr(0, bytes.size() - 1)));  // torn
    EXPECT_FALSE(decode_intent(""));
    std::string flipped = bytes;
    // Flipping the low bit of a middle byte keeps the length the same, so only a check over the
    // content itself can refuse it.
    flipped[bytes.size() / 2] ^= 1;
    EXPECT_FALSE(decode_intent(flipped));
    // Sealed correctly, but with fields no change can have.
    const auto with = [](auto change) {
        Intent intent = sample();
        change(intent.changes[0]);
        // Re-encoding seals the altered record properly, so each refusal below must come from
        // checking the fields, not from the seal.
        return decode_intent(encode_intent(intent));
    };
    EXPECT_FALSE(with([](IntentChange& c) { c.bucket = "Bad_Bucket"; }));
    EXPECT_FALSE(with([](IntentChange& c) { c.endpoint = "http://host/path"; }));
    EXPECT_FALSE(with([](IntentChange& c) { c.key.clear(); }));
    // This is refused on the first change, which has an upload id. The sample's second change has
    // an empty etag and no upload id, and it still round-trips.
    EXPECT_FALSE(with([](IntentChange& c) { c.part_etag.clear(); }));
    EXPECT_TRUE(with([](IntentChange& c) { c.key = "a/../b"; }));  // keys are the store's, taken as they are
}

}  // namespace
}  // namespace ostrel::s3

namespace ostrel::s3 {
namespace {

TEST(S3UploadLog, EntriesReadUpToATornOne) {
    const UploadEntry a{"http://127.0.0.1:9000", "bucket", "data/a", "2~one"};
    const UploadEntry b{"http://127.0.0.1:9000", "bucket", "data/b c", "2~two"};
    const std::string log = encode_upload_entry(a) + encode_upload_entry(b);
    for (std::size_t cut : {log.size(), log.size() - 1, encode_upload_entry(a).size() + 3, std::size_t{2}}) {
        const std::vector<UploadEntry> read = decode_upload_log(log.substr(0, cut));
        // Expected whole entries per cut: the full log gives 2. Cutting one byte off the end, or
        // cutting three bytes into the second entry, leaves 1. A cut at 2 bytes, inside the first
        // entry, leaves 0.
        const std::size_t whole = cut == log.size() ? 2 : cut > encode_upload_entry(a).size() ? 1 : 0;
        ASSERT_EQ(read.size(), whole) << "cut at " << cut;
        if (whole > 0) EXPECT_EQ(read[0].key, a.key);
        if (whole > 1) EXPECT_EQ(read[1].upload_id, b.upload_id);
    }
    std::string flipped = log;
    flipped[log.size() - 3] ^= 1;  // the second entry's checksum no longer matches
    // Reading stops at the damaged entry, so the intact first entry is still returned.
    EXPECT_EQ(decode_upload_log(flipped).size(), 1u);
}

}  // namespace
}  // namespace ostrel::s3
