/*
 * Encodes and decodes two records of a transaction's object-store changes. The first is the sealed
 * intent: a head, then one entry per change. The second is the upload log: a run of
 * length-prefixed entries, each sealed on its own. decode_intent reads the fields in the order
 * encode_intent writes them and refuses any record that no change could have produced.
 * decode_upload_log instead keeps every entry before the first one that fails, so a log cut short
 * during an append still yields its complete entries.
 */
#include "core/s3/intent.hpp"

#include "core/objects/codec.hpp"
#include "core/s3/store_error.hpp"

namespace ostrel::s3 {

namespace {

// Written into the head and required by take_head, so a file of another kind or format does not
// decode.
constexpr std::string_view kMagic = "ostrel-s3-intent-1\n";
// The first byte of each change; a write carries two more texts than a removal does.
constexpr std::uint8_t kWrite = 1;
constexpr std::uint8_t kRemove = 2;

// Checks what the byte format alone cannot, so a record whose seal holds but whose fields no
// change could have is still refused.
bool plausible(const IntentChange& change) {
    if (change.key.empty() || change.key.find('\0') != std::string::npos || !valid_bucket_name(change.bucket) ||
        change.region.empty())
        return false;
    // A write needs both a non-empty upload id and a part ETag.
    if (change.upload_id && (change.upload_id->empty() || change.part_etag.empty())) return false;
    try {
        // The endpoint must parse and print back as the same text, so only its canonical form is
        // accepted; a parse error counts as not plausible.
        return parse_endpoint(change.endpoint).text() == change.endpoint;
    } catch (const S3Error&) {
        return false;
    }
}

}  // namespace

std::string encode_intent(const Intent& intent) {
    using objects::put;
    using objects::put_text;
    std::string out = objects::record_with_head(
        kMagic, {intent.system_id, intent.transaction, intent.database, intent.changes.size()});
    for (const IntentChange& change : intent.changes) {
        // Whether a change is a write is carried only by upload_id being set.
        put(out, change.upload_id ? kWrite : kRemove);
        put(out, static_cast<std::uint8_t>(change.style));
        put_text(out, change.endpoint);
        put_text(out, change.region);
        put_text(out, change.bucket);
        put_text(out, change.key);
        if (change.upload_id) {
            put_text(out, *change.upload_id);
            put_text(out, change.part_etag);
        }
    }
    return objects::sealed(std::move(out));
}

std::optional<Intent> decode_intent(std::string_view bytes) {
    using objects::take;
    using objects::take_text;
    objects::RecordHead head;
    if (!objects::unseal(bytes) || !objects::take_head(bytes, kMagic, head)) return std::nullopt;
    Intent intent;
    intent.system_id = head.system_id;
    intent.transaction = head.transaction;
    intent.database = head.database;
    for (std::uint64_t i = 0; i < head.count; ++i) {
        std::uint8_t kind = 0;
        std::uint8_t style = 0;
        IntentChange change;
        // Fields are read in the order encode_intent writes them, and a style byte above kVirtual
        // is refused before the cast on the next line.
        if (!take(bytes, kind) || (kind != kWrite && kind != kRemove) || !take(bytes, style) ||
            style > static_cast<std::uint8_t>(AddressingStyle::kVirtual) || !take_text(bytes, change.endpoint) ||
            !take_text(bytes, change.region) || !take_text(bytes, change.bucket) || !take_text(bytes, change.key))
            return std::nullopt;
        change.style = static_cast<AddressingStyle>(style);
        if (kind == kWrite) {
            std::string upload_id;
            if (!take_text(bytes, upload_id) || !take_text(bytes, change.part_etag)) return std::nullopt;
            change.upload_id = std::move(upload_id);
        }
        if (!plausible(change)) return std::nullopt;
        intent.changes.push_back(std::move(change));
    }
    // Bytes left after the counted changes mean encode_intent did not make this record.
    if (!bytes.empty()) return std::nullopt;
    return intent;
}

std::string encode_upload_entry(const UploadEntry& entry) {
    std::string body;
    objects::put_text(body, entry.endpoint);
    objects::put_text(body, entry.bucket);
    objects::put_text(body, entry.key);
    objects::put_text(body, entry.upload_id);
    body = objects::sealed(std::move(body));
    std::string out;
    // The body is sealed first and then prefixed with its sealed size as a uint32, so
    // decode_upload_log can step from entry to entry.
    objects::put(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

std::vector<UploadEntry> decode_upload_log(std::string_view bytes) {
    std::vector<UploadEntry> entries;
    std::uint32_t size = 0;
    // Stops at a size with too few bytes after it, so an entry torn by a crash ends the log
    // without losing the entries before it.
    while (objects::take(bytes, size) && bytes.size() >= size) {
        std::string_view body = bytes.substr(0, size);
        bytes.remove_prefix(size);
        UploadEntry entry;
        if (!objects::unseal(body) || !objects::take_text(body, entry.endpoint) ||
            !objects::take_text(body, entry.bucket) || !objects::take_text(body, entry.key) ||
            !objects::take_text(body, entry.upload_id) || !body.empty())
            break;
        // A bad entry also ends the reading, and the entries before it are still returned.
        if (entry.key.empty() || entry.upload_id.empty() || !valid_bucket_name(entry.bucket)) break;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace ostrel::s3
