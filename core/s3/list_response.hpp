// The XML bodies the store answers with, parsed as they arrive: a page of a
// ListObjectsV2 listing (keys, sizes, modification times, ETags, whether
// more pages follow and the token of the next one), a page of the
// unfinished multipart uploads, the answers that begin and complete an
// upload, or an error document.
//
// The parser is expat, which keeps no global state. The documents are
// untrusted: a document type declaration (and with it every entity
// definition) is refused, and the size of the document, the depth of its
// elements, the length of each text and the number of objects are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/s3/store_error.hpp"

namespace ostrel::s3 {

struct ListedObject {
    std::string key;  // the whole key, prefix included
    std::int64_t size = 0;
    // Microseconds since 2000-01-01 00:00:00 UTC, at the listing's precision
    // (milliseconds); what the server's timestamptz holds.
    std::int64_t last_modified = 0;
    std::string etag;  // as listed, quotes included: what If-Match sends back

    friend bool operator==(const ListedObject& a, const ListedObject& b) {
        return a.key == b.key && a.size == b.size && a.last_modified == b.last_modified && a.etag == b.etag;
    }
};

// An upload begun and neither completed nor aborted.
struct PendingUpload {
    std::string key;
    std::string upload_id;
    std::int64_t initiated = 0;  // microseconds since 2000-01-01 UTC

    friend bool operator==(const PendingUpload& a, const PendingUpload& b) {
        return a.key == b.key && a.upload_id == b.upload_id && a.initiated == b.initiated;
    }
};

// One page of ListMultipartUploads. A truncated page has at least one
// upload: the next page is asked for after its last key and upload id.
struct UploadsPage {
    std::vector<PendingUpload> uploads;
    bool is_truncated = false;
};

// One page. A truncated page has objects or a continuation token (or both),
// so a caller can always ask for the next one: with the token, or with
// start-after its last key.
struct ListPage {
    std::vector<ListedObject> objects;
    bool is_truncated = false;
    std::optional<std::string> next_continuation_token;
};

struct XmlLimits {
    std::size_t max_document_bytes = 32u << 20;
    int max_depth = 16;
    std::size_t max_text_bytes = 64u << 10;
    std::size_t max_objects = 10000;  // objects or uploads in one page
};

// "2009-10-12T17:50:30.000Z" as microseconds since 2000-01-01 UTC, digits
// after the milliseconds dropped; nothing for text of another form or a
// date that does not exist.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// Decodes a key listed with encoding-type=url ('+' is a space, %XX a byte).
// Nothing for a bad escape or a result that is not UTF-8 or contains NUL.
std::optional<std::string> url_decode_key(std::string_view text);

// One response body, fed in the pieces it arrives in. Keys should be asked
// for with encoding-type=url: XML cannot carry control characters, which
// keys may contain. (radosgw 16.2 still sends NextContinuationToken as the
// raw last key of the page; a page ending with a key that has a control
// character is then not XML and fails as malformed.) Every failure is an
// S3Error 58030 ("malformed response ..."), thrown by `feed` or `finish`;
// nothing is thrown from inside the XML library's callbacks. A caller inside
// a C callback (the HTTP client's) must catch it there.
class ResponseParser {
public:
    enum class Kind : std::uint8_t {
        kUnknown,
        kList,       // ListBucketResult
        kUploads,    // ListMultipartUploadsResult
        kInitiated,  // InitiateMultipartUploadResult
        kCompleted,  // CompleteMultipartUploadResult
        kError,      // Error
    };

    explicit ResponseParser(XmlLimits limits = {});
    ~ResponseParser();
    ResponseParser(const ResponseParser&) = delete;
    ResponseParser& operator=(const ResponseParser&) = delete;

    void feed(std::string_view chunk);
    // Ends the document: a document that is incomplete, empty, or neither a
    // listing nor an error document fails here, and listed keys sent with
    // encoding-type=url are decoded.
    void finish();

    // Known after the root element began.
    Kind kind() const noexcept;
    // After finish, for kList: the page; for kUploads: the uploads; for
    // kInitiated: the upload id (never empty); for kError: the document.
    ListPage take_page();
    UploadsPage take_uploads();
    const std::string& upload_id() const;
    const ErrorDocument& error() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A whole body at once: the page, or an S3Error 58030 when the body is not a
// listing (an error document included).
ListPage parse_list_page(std::string_view body, XmlLimits limits = {});

// The error document in `body`, or nothing when the body is empty or not an
// error document (as with HEAD, or a proxy's own page). Never throws.
std::optional<ErrorDocument> parse_error_document(std::string_view body);

}  // namespace ostrel::s3
