// Streaming parsing of listing pages and error documents with expat.
#include "core/s3/list_response.hpp"

#include <expat.h>

#include <limits>
#include <string_view>
#include <utility>

#include "core/core_only.hpp"

namespace ostrel::s3 {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
// Seconds from 1970-01-01 to 2000-01-01.
constexpr std::int64_t kEpoch2000 = 946684800;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that a leap day falls last. For 2000-01-01: y becomes 1999, era
    // 4, yoe 399, doy 306 and doe 146037. Then 4*146097+146037-719468 is 10957 days, and 10957
    // times 86400 is kEpoch2000.
    y -= m <= 2;
    // Floors the division for negative years, so era counts whole 400-year cycles of 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12; parse_timestamp checks this before it calls.
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// The decimal number of `count` digits at `pos`, or -1.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Also -1 when the text is too short; a valid value is never negative, so callers only test
    // ranges.
    if (pos + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point each length may carry, indexed by length. C0 80 decodes to 0,
        // which is below 0x80, so overlong forms are refused, as are surrogates and values above
        // 0x10FFFF.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMin[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::optional<std::int64_t> parse_size(std::string_view text) {
    // At most 19 digits, the length of the int64 maximum. The check before each step accepts
    // 9223372036854775807 and refuses 9223372036854775808. Empty text and signs are refused.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// A size of at least 20 covers the 19 fixed characters plus the Z, so reading text[19] below stays
// in range.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // digits gives -1 for a non-digit, which every lower bound rejects. The day is checked against
    // the real length of its month, so 2023-02-29 fails while 2024-02-29 passes.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (text[pos] == '.') {
        const std::size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Only the first three fraction digits count; later ones are read and dropped.
            if (pos - start < 3) millis = millis * 10 + (text[pos] - '0');
            ++pos;
        }
        // One to nine fraction digits are allowed, and a short fraction is scaled up: ".5" gives
        // 5, then 50, then 500 milliseconds.
        if (pos == start || pos - start > 9) return std::nullopt;
        for (std::size_t n = pos - start; n < 3; ++n) millis *= 10;
    }
    // The Z must be the last character, so offsets such as +00:00 are refused.
    if (pos + 1 != text.size() || text[pos] != 'Z') return std::nullopt;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t seconds =
        days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - kEpoch2000;
    // For example, 2000-01-01T00:00:01.250Z gives 1 second plus 250 ms, that is 1250000
    // microseconds; times before 2000 come out negative.
    return seconds * kMicrosPerSecond + millis * 1000;
}

std::optional<std::string> url_decode_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '+' decodes as a space, so a literal plus must arrive as %2B.
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both hex digits must follow the percent sign, so a trailing "%" or "%4" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    // Checked after decoding, because escapes can produce NUL or byte runs that are not valid
    // UTF-8.
    if (out.find('\0') != std::string::npos || !valid_utf8(out)) return std::nullopt;
    return out;
}

// The parse in progress. Handlers record the first failure and stop the
// parser; feed and finish turn it into an S3Error.
struct ResponseParser::State {
    XmlLimits limits;
    XML_Parser parser = nullptr;
    // The total fed so far, compared with max_document_bytes.
    std::size_t bytes = 0;
    // Once set, every later feed and finish throws with this reason.
    std::optional<std::string> failure;
    Kind kind = Kind::kUnknown;

    // The open elements, and whether each got a child element.
    std::vector<std::string> names;
    std::vector<bool> has_child;
    std::string text;

    ListPage page;
    UploadsPage uploads;
    std::string upload_id;
    std::optional<std::string> encoding_type;
    // Kept as text until complete_listing, which accepts only "true" or "false".
    std::optional<std::string> truncated_text;
    // Which fields the object or upload being read has seen (their bits in
    // the order object_field and upload_field list them).
    unsigned seen = 0;
    ErrorDocument error;

    // Keeps only the first reason. Stopping the parser makes the running XML_Parse return an
    // error, which parse_piece then reports with this reason.
    void fail(std::string why) {
        if (!failure) failure = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }

    void start(const char* name) {
        // Checked before pushing, so no more than max_depth elements are ever open.
        if (static_cast<int>(names.size()) >= limits.max_depth) return fail("elements are nested too deeply");
        // Marks the parent as having a child, which leaf_text later refuses for a field.
        if (!has_child.empty()) has_child.back() = true;
        names.emplace_back(name);
        has_child.push_back(false);
        // Text is collected from each start or end onward, so a leaf's text is exactly its own
        // content.
        text.clear();
        if (names.size() == 1) {
            static constexpr std::pair<std::string_view, Kind> kRoots[] = {
                {"ListBucketResult", Kind::kList},
                {"ListMultipartUploadsResult", Kind::kUploads},
                {"InitiateMultipartUploadResult", Kind::kInitiated},
                {"CompleteMultipartUploadResult", Kind::kCompleted},
                {"Error", Kind::kError},
            };
            for (const auto& [root, root_kind] : kRoots)
                if (names[0] == root) kind = root_kind;
            if (kind == Kind::kUnknown) return fail("unexpected document element <" + names[0].substr(0, 64) + ">");
        }
        // Only children of the document element can begin a record.
        if (names.size() != 2) return;
        if ((kind == Kind::kList && names[1] == "Contents") || (kind == Kind::kUploads && names[1] == "Upload")) {
            // The limit counts objects and uploads together, though one document holds only one
            // kind.
            if (page.objects.size() + uploads.uploads.size() >= limits.max_objects)
                return fail("too many objects in one page");
            if (kind == Kind::kList)
                page.objects.emplace_back();
            else
                uploads.uploads.emplace_back();
            // Each record starts with no fields seen, so field_bit catches a duplicate within it.
            seen = 0;
        }
    }

    // A leaf's text; a field with child elements is malformed.
    bool leaf_text(std::string& out) {
        if (has_child.back()) {
            fail("element <" + names.back() + "> has child elements");
            return false;
        }
        out = text;
        return true;
    }

    // The bit of `name` among a record's `fields` (0 when it is none of
    // them), after checking that the record has not had it yet.
    template <std::size_t N>
    unsigned field_bit(const std::string& name, const char* const (&fields)[N]) {
        // Bit i stands for fields[i]: among object fields, Size is index 1 and so bit 2, and a
        // second <Size> in one record fails.
        for (std::size_t i = 0; i < N; ++i) {
            if (name != fields[i]) continue;
            if (seen & (1u << i)) {
                fail("a record has two <" + name + "> elements");
                return 0;
            }
            seen |= 1u << i;
            return 1u << i;
        }
        return 0;
    }

    void object_field(const std::string& name) {
        static constexpr const char* kFields[] = {"Key", "Size", "LastModified", "ETag"};
        const unsigned bit = field_bit(name, kFields);
        std::string value;
        // Bits follow kFields: 1 Key, 2 Size, 4 LastModified, 8 ETag. An unknown field returns
        // before leaf_text, so it may have children.
        if (bit == 0 || !leaf_text(value)) return;
        ListedObject& object = page.objects.back();
        if (bit == 1) {
            object.key = std::move(value);
        } else if (bit == 2) {
            const auto size = parse_size(value);
            if (!size) return fail("invalid object size \"" + printable(value, 32) + "\"");
            object.size = *size;
        } else if (bit == 4) {
            const auto time = parse_timestamp(value);
            if (!time) return fail("invalid modification time \"" + printable(value, 40) + "\"");
            object.last_modified = *time;
        } else {
            object.etag = std::move(value);
        }
    }

    void upload_field(const std::string& name) {
        static constexpr const char* kFields[] = {"Key", "UploadId", "Initiated"};
        const unsigned bit = field_bit(name, kFields);
        std::string value;
        if (bit == 0 || !leaf_text(value)) return;
        PendingUpload& upload = uploads.uploads.back();
        if (bit == 1) {
            upload.key = std::move(value);
        } else if (bit == 2) {
            upload.upload_id = std::move(value);
        } else {
            const auto time = parse_timestamp(value);
            if (!time) return fail("invalid initiation time \"" + printable(value, 40) + "\"");
            upload.initiated = *time;
        }
    }

    // The fields directly under the document element.
    void top_field(const std::string& name) {
        std::string value;
        if (kind == Kind::kList || kind == Kind::kUploads) {
            // Runs when a record closes. ETag (bit 8) is optional for objects, while all three
            // upload fields are required.
            if (kind == Kind::kList && name == "Contents" && (seen & 7u) != 7u)
                return fail("a listed object lacks its Key, Size or LastModified");
            if (kind == Kind::kUploads && name == "Upload" && seen != 7u)
                return fail("a listed upload lacks its Key, UploadId or Initiated");
            // A field with child elements fails in leaf_text and is not stored; an empty
            // NextContinuationToken is left unset.
            if (name == "IsTruncated" && leaf_text(value)) truncated_text = value;
            if (name == "EncodingType" && leaf_text(value)) encoding_type = value;
            if (kind == Kind::kList && name == "NextContinuationToken" && leaf_text(value) && !value.empty())
                page.next_continuation_token = value;
        } else if (kind == Kind::kInitiated) {
            // Only these fields are read, and others under the root are ignored; a
            // CompleteMultipartUploadResult reads none.
            if (name == "UploadId") leaf_text(upload_id);
        } else if (kind == Kind::kError) {
            if (name == "Code") leaf_text(error.code);
            if (name == "Message") leaf_text(error.message);
            if (name == "RequestId") leaf_text(error.request_id);
        }
    }

    void end() {
        const std::string& name = names.back();
        const std::size_t depth = names.size();
        // Records themselves (Contents, Upload) close at depth 2, which is why top_field checks
        // their required fields.
        if (depth == 2) {
            top_field(name);
        } else if (depth == 3 && kind == Kind::kList && names[1] == "Contents") {
            object_field(name);
        } else if (depth == 3 && kind == Kind::kUploads && names[1] == "Upload") {
            upload_field(name);
        }
        // After a failure the stacks are left as they are; the parser has stopped, and the State
        // is used only to report the reason.
        if (failure) return;
        names.pop_back();
        has_child.pop_back();
        text.clear();
    }

    void characters(const char* data, int length) {
        // The limit counts across every call for one element, because expat may split one text
        // into several pieces.
        if (text.size() + static_cast<std::size_t>(length) > limits.max_text_bytes)
            return fail("an element's text is too long");
        text.append(data, static_cast<std::size_t>(length));
    }

    // A key as listed, decoded when the listing was asked for with
    // encoding-type=url; false after a failure.
    bool listed_key(std::string& key) {
        // Keys are decoded only here, once the document is complete, whatever order EncodingType
        // and the keys came in.
        if (encoding_type) {
            auto decoded = url_decode_key(key);
            if (!decoded) {
                fail("a listed key is not validly encoded");
                return false;
            }
            key = std::move(*decoded);
        }
        if (key.empty()) fail("a listed key is empty");
        return !failure;
    }

    // A listing after its last byte: the truncation flag read, keys decoded.
    void complete_listing() {
        // IsTruncated must be exactly "true" or "false", and an EncodingType other than "url" is
        // refused, both before any key is decoded.
        if (!truncated_text || (*truncated_text != "true" && *truncated_text != "false"))
            return fail("the listing has no valid IsTruncated");
        const bool truncated = *truncated_text == "true";
        if (encoding_type && *encoding_type != "url")
            return fail("unknown EncodingType \"" + printable(*encoding_type, 32) + "\"");
        if (kind == Kind::kList) {
            page.is_truncated = truncated;
            // A truncated page must leave the caller a way onward: a token, or at least one key to
            // start after.
            if (truncated && !page.next_continuation_token && page.objects.empty())
                return fail("a truncated listing has neither objects nor a NextContinuationToken");
            for (ListedObject& object : page.objects)
                if (!listed_key(object.key)) return;
        } else {
            uploads.is_truncated = truncated;
            // Upload pages carry no token, so a truncated one needs an upload to continue from.
            if (truncated && uploads.uploads.empty()) return fail("a truncated listing of uploads is empty");
            for (PendingUpload& upload : uploads.uploads) {
                if (!listed_key(upload.key)) return;
                if (upload.upload_id.empty()) return fail("a listed upload id is empty");
            }
        }
    }

    // The document after its last byte.
    void complete() {
        if (kind == Kind::kList || kind == Kind::kUploads) complete_listing();
        // Only an initiation answer has a required field checked here; completion and error
        // documents pass with whatever they held.
        if (kind == Kind::kInitiated && upload_id.empty()) fail("the new upload has no UploadId");
    }
};

namespace {

ResponseParser::State& state_of(void* data) { return *static_cast<ResponseParser::State*>(data); }

// Plain functions expat can call, with the State as user data. They pass failures through fail and
// throw nothing themselves.
void on_start(void* data, const XML_Char* name, const XML_Char**) { state_of(data).start(name); }
void on_end(void* data, const XML_Char*) { state_of(data).end(); }
void on_characters(void* data, const XML_Char* text, int length) { state_of(data).characters(text, length); }
// Refusing any DOCTYPE keeps entity definitions, and with them entity expansion, out of every
// document.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    state_of(data).fail("a document type declaration is not accepted");
}

[[noreturn]] void malformed(const std::string& why) {
    throw S3Error(state::kIoError, "malformed response from the object store", why);
}

}  // namespace

ResponseParser::ResponseParser(XmlLimits limits) : state_(std::make_unique<State>()) {
    state_->limits = limits;
    // A null encoding lets expat take the encoding from the document.
    state_->parser = XML_ParserCreate(nullptr);
    if (state_->parser == nullptr) throw std::bad_alloc();
    XML_SetUserData(state_->parser, state_.get());
    XML_SetElementHandler(state_->parser, on_start, on_end);
    XML_SetCharacterDataHandler(state_->parser, on_characters);
    XML_SetStartDoctypeDeclHandler(state_->parser, on_doctype);
    // External parameter entities are never parsed.
    XML_SetParamEntityParsing(state_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

ResponseParser::~ResponseParser() { XML_ParserFree(state_->parser); }

namespace {

void parse_piece(ResponseParser::State& state, const char* data, int length, bool last) {
    // After fail stops the parser, XML_Parse reports an error, so a recorded failure is reported
    // in place of expat's own code and position.
    if (XML_Parse(state.parser, data, length, last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK && !state.failure) return;
    if (state.failure) malformed(*state.failure);
    const XML_Error code = XML_GetErrorCode(state.parser);
    malformed(std::string(XML_ErrorString(code)) + " at line " +
              std::to_string(XML_GetCurrentLineNumber(state.parser)) + ", column " +
              std::to_string(XML_GetCurrentColumnNumber(state.parser)));
}

}  // namespace

void ResponseParser::feed(std::string_view chunk) {
    // A parser that has failed stays failed: every later feed or finish throws the same reason.
    if (state_->failure) malformed(*state_->failure);
    state_->bytes += chunk.size();
    // Counted before parsing, so an oversized chunk is refused unparsed; storing the reason makes
    // later calls throw as well.
    if (state_->bytes > state_->limits.max_document_bytes) {
        state_->failure = "the response is larger than " + std::to_string(state_->limits.max_document_bytes) + " bytes";
        malformed(*state_->failure);
    }
    // XML_Parse takes an int length, so a chunk is passed on in pieces of at most 1 MiB.
    constexpr std::size_t kPiece = 1u << 20;
    while (!chunk.empty()) {
        const std::size_t length = chunk.size() < kPiece ? chunk.size() : kPiece;
        parse_piece(*state_, chunk.data(), static_cast<int>(length), false);
        chunk.remove_prefix(length);
    }
}

void ResponseParser::finish() {
    if (state_->failure) malformed(*state_->failure);
    // An empty body is refused with its own message before expat sees it.
    if (state_->bytes == 0) malformed("the response is empty");
    // The final empty piece tells expat the input has ended, so an unclosed element fails here.
    // The whole-document checks run only after that.
    parse_piece(*state_, "", 0, true);
    state_->complete();
    if (state_->failure) malformed(*state_->failure);
}

ResponseParser::Kind ResponseParser::kind() const noexcept { return state_->kind; }

// Moves the page out, so it is meant to be taken once.
ListPage ResponseParser::take_page() { return std::move(state_->page); }

UploadsPage ResponseParser::take_uploads() { return std::move(state_->uploads); }

const std::string& ResponseParser::upload_id() const { return state_->upload_id; }

const ErrorDocument& ResponseParser::error() const { return state_->error; }

ListPage parse_list_page(std::string_view body, XmlLimits limits) {
    ResponseParser parser(limits);
    parser.feed(body);
    parser.finish();
    // An error document parses without failing but is still refused here, as is every other kind.
    if (parser.kind() != ResponseParser::Kind::kList) malformed("the response is not a listing");
    return parser.take_page();
}

std::optional<ErrorDocument> parse_error_document(std::string_view body) {
    if (body.empty()) return std::nullopt;
    try {
        XmlLimits limits;
        // A document limit smaller than the default; every other limit keeps its default value.
        limits.max_document_bytes = 1u << 20;
        ResponseParser parser(limits);
        parser.feed(body);
        parser.finish();
        // The kind is checked only after a successful finish; an S3Error from feed or finish falls
        // through to the empty result.
        if (parser.kind() == ResponseParser::Kind::kError) return parser.error();
    } catch (const S3Error&) {
    }
    return std::nullopt;
}

}  // namespace ostrel::s3
