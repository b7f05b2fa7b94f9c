// Listing pages and error documents: the fields a scan needs, the same result
// whatever pieces the body arrives in, timestamps and url-encoded keys, and
// hostile or broken bodies refused as malformed responses (58030).
#include "core/s3/list_response.hpp"

#include <gtest/gtest.h>

namespace ostrel::s3 {
namespace {

// A page as a radosgw sends it, with fields the parser skips (Owner,
// StorageClass, KeyCount) between those it reads.
constexpr std::string_view kPage =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
    "<Name>bucket</Name><Prefix>data/</Prefix><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>"
    "<Contents><Key>data/a.txt</Key><LastModified>2024-02-29T23:59:59.123Z</LastModified>"
    "<ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Size>5</Size>"
    "<StorageClass>STANDARD</StorageClass><Owner><ID>ostrel</ID><DisplayName>o</DisplayName></Owner>"
    "<Type>Normal</Type></Contents>\n  "
    "<Contents><Key>data/b &amp; &lt;c&gt; \xC3\xA9</Key><LastModified>1970-01-01T00:00:00.000Z</LastModified>"
    "<ETag>&quot;x-2&quot;</ETag><Size>9223372036854775807</Size></Contents>"
    "<KeyCount>2</KeyCount><NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>"
    "</ListBucketResult>";

// What kPage must parse to. Both LastModified values are microseconds from 2000-01-01, so
// 1970-01-01 comes out as -946684800 seconds (10957 days) before it. Each &quot; becomes a real
// quote, the second key's entities are unescaped with its UTF-8 bytes kept, and the second size is
// INT64_MAX, the largest one accepted.
const ListPage& expected_page() {
    static const ListPage page{
        {{"data/a.txt", 5, 762566399123000, "\"9b2cf535f27731c974343645a3985328\""},
         {"data/b & <c> \xC3\xA9", INT64_MAX, -946684800000000, "\"x-2\""}},
        true,
        "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=",
    };
    return page;
}

void expect_page(const ListPage& page, const ListPage& expected) {
    EXPECT_EQ(page.objects, expected.objects);
    EXPECT_EQ(page.is_truncated, expected.is_truncated);
    EXPECT_EQ(page.next_continuation_token, expected.next_continuation_token);
}

// Every refusal must be an S3Error with SQLSTATE 58030, the one fixed message, and a detail
// containing detail_part. The trace shows the body's first 120 bytes so that failing cases can be
// told apart.
void expect_malformed(std::string_view body, const char* detail_part, XmlLimits limits = {}) {
    SCOPED_TRACE(std::string(body.substr(0, 120)));
    try {
        parse_list_page(body, limits);
        ADD_FAILURE() << "accepted";
    } catch (const S3Error& e) {
        EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "58030");
        EXPECT_EQ(e.message(), "malformed response from the object store");
        ASSERT_TRUE(e.detail().has_value());
        EXPECT_NE(e.detail()->find(detail_part), std::string::npos) << *e.detail();
    }
}

// IsTruncated false makes the page final, so no continuation token is needed. Extra, such as an
// EncodingType element, goes before the objects.
std::string last_page(const std::string& contents, const std::string& extra = "") {
    return "<ListBucketResult><IsTruncated>false</IsTruncated>" + extra + contents + "</ListBucketResult>";
}

// Builds a Contents element without an ETag, so an object parsed from it carries an empty etag.
std::string object(const std::string& key, const std::string& size = "1",
                   const std::string& time = "2024-01-01T00:00:00.000Z") {
    return "<Contents><Key>" + key + "</Key><LastModified>" + time + "</LastModified><Size>" + size +
           "</Size></Contents>";
}

TEST(ListResponse, ReadsAPage) {
    expect_page(parse_list_page(kPage), expected_page());

    // Size 0 is valid. The default time, 2024-01-01, is 8766 days after 2000-01-01, which is
    // 757382400 seconds, or 757382400000000 microseconds.
    const ListPage last = parse_list_page(last_page(object("k", "0")));
    ASSERT_EQ(last.objects.size(), 1u);
    EXPECT_EQ(last.objects[0], (ListedObject{"k", 0, 757382400000000, ""}));
    EXPECT_FALSE(last.is_truncated);
    EXPECT_EQ(last.next_continuation_token, std::nullopt);

    // A final page may list no objects at all.
    EXPECT_TRUE(parse_list_page(last_page("")).objects.empty());

    // A truncated page without a token: the next page starts after its last key.
    const ListPage untokened =
        parse_list_page("<ListBucketResult><IsTruncated>true</IsTruncated>" + object("k") + "</ListBucketResult>");
    EXPECT_TRUE(untokened.is_truncated);
    EXPECT_EQ(untokened.next_continuation_token, std::nullopt);
    EXPECT_EQ(untokened.objects.size(), 1u);
}

TEST(ListResponse, SameResultWhateverThePieces) {
    // Piece sizes run from 1 byte, which splits every tag, every entity and the two-byte é, up to
    // large blocks. The page must come out identical each time.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 1000u}) {
        SCOPED_TRACE(piece);
        ResponseParser parser;
        // substr caps the count at the end of the view, so the last piece may be shorter than the
        // others.
        for (std::size_t at = 0; at < kPage.size(); at += piece) parser.feed(kPage.substr(at, piece));
        parser.finish();
        ASSERT_EQ(parser.kind(), ResponseParser::Kind::kList);
        expect_page(parser.take_page(), expected_page());
    }
}

TEST(ListResponse, UrlEncodedKeys) {
    const ListPage page = parse_list_page(
        last_page(object("a%2Bb+c") + object("%E2%82%AC%0A") + object("100%25"), "<EncodingType>url</EncodingType>"));
    ASSERT_EQ(page.objects.size(), 3u);
    // With url encoding, '+' becomes a space and %2B becomes a plus sign. %25 gives a literal
    // percent sign, which is not decoded a second time.
    EXPECT_EQ(page.objects[0].key, "a+b c");
    EXPECT_EQ(page.objects[1].key, "\xE2\x82\xAC\n");
    EXPECT_EQ(page.objects[2].key, "100%");

    // Without EncodingType a key is taken literally.
    EXPECT_EQ(parse_list_page(last_page(object("a%2Bb+c"))).objects[0].key, "a%2Bb+c");

    // Refused: an escape cut short or with non-hex digits, an escaped NUL, and escapes whose bytes
    // are not valid UTF-8, namely a stray byte, a lone lead byte and an encoded surrogate.
    for (const char* key : {"%", "%4", "%ZZ", "%00", "%FF", "%C3", "%ED%A0%80"}) {
        expect_malformed(last_page(object(key), "<EncodingType>url</EncodingType>"), "not validly encoded");
    }
    // Only the url encoding is known. Any other value is refused rather than the keys being taken
    // literally.
    expect_malformed(last_page(object("k"), "<EncodingType>base64</EncodingType>"), "EncodingType");
}

TEST(ListResponse, Timestamps) {
    // Values are microseconds from 2000-01-01T00:00:00Z. The fraction may be absent or have up to
    // nine digits, but only milliseconds are kept, so .123999999 gives 123000 by truncation, not
    // rounding.
    const std::pair<const char*, std::int64_t> valid[] = {
        {"2000-01-01T00:00:00.000Z", 0},
        {"2000-01-01T00:00:00Z", 0},
        {"1999-12-31T23:59:59.999Z", -1000},
        {"2024-02-29T23:59:59.123Z", 762566399123000},
        {"2024-02-29T23:59:59.1Z", 762566399100000},
        {"2024-02-29T23:59:59.123999999Z", 762566399123000},
        {"9999-12-31T23:59:59.999Z", 252455615999999000},
        {"0001-01-01T00:00:00Z", -63082281600000000},
    };
    for (const auto& [text, micros] : valid) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_timestamp(text), micros);
    }
    // Refused: February 29 in 2023 and in 2100 (a century year not divisible by 400), month 13,
    // April 31, hour 24, minute or second 60, a space in place of T, a missing or numeric zone, an
    // empty or ten-digit fraction, year 0000, a one-digit month, and a signed year.
    for (const char* text :
         {"", "2023-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-04-31T00:00:00Z",
          "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01 00:00:00Z",
          "2024-01-01T00:00:00", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00.Z",
          "2024-01-01T00:00:00.1234567890Z", "0000-01-01T00:00:00Z", "2024-1-01T00:00:00Z", "+024-01-01T00:00:00Z"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_timestamp(text), std::nullopt);
    }
}

TEST(ListResponse, MalformedBodies) {
    // Covers broken XML, a foreign root element, a missing or non-boolean IsTruncated, and a
    // truncated page with nothing to continue from. It also covers bad sizes (9223372036854775808
    // is one past INT64_MAX), bad times, and Contents whose Key is missing, repeated, empty or has
    // children.
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty"},
        {"<ListBucketResult><IsTruncated>false</IsTruncated>", "no element found"},
        {"<ListBucketResult><IsTruncated>false</IsTruncated></Contents></ListBucketResult>", "mismatched tag"},
        {"<ListBucketResult>\xFF</ListBucketResult>", "invalid token"},
        {last_page(object("a&#1;b")), "reference to invalid character number"},
        {last_page(object("a&unknown;b")), "undefined entity"},
        {"<html><body>502 Bad Gateway</body></html>", "unexpected document element <html>"},
        {"<ListBucketResult></ListBucketResult>", "IsTruncated"},
        {"<ListBucketResult><IsTruncated>yes</IsTruncated></ListBucketResult>", "IsTruncated"},
        {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
         "neither objects nor a NextContinuationToken"},
        {"<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken/></ListBucketResult>",
         "neither objects nor a NextContinuationToken"},
        {last_page(object("k", "-1")), "invalid object size"},
        {last_page(object("k", "1e3")), "invalid object size"},
        {last_page(object("k", "")), "invalid object size"},
        {last_page(object("k", "9223372036854775808")), "invalid object size"},
        {last_page(object("k", "1", "yesterday")), "invalid modification time"},
        {last_page("<Contents><Key>k</Key><Size>1</Size></Contents>"), "lacks its Key, Size or LastModified"},
        {last_page("<Contents><Size>1</Size><LastModified>2024-01-01T00:00:00Z</LastModified></Contents>"),
         "lacks its Key"},
        {last_page(object("")), "a listed key is empty"},
        {last_page("<Contents><Key>a</Key><Key>b</Key></Contents>"), "two <Key> elements"},
        {last_page("<Contents><Key>a<b>x</b></Key><Size>1</Size>"
                   "<LastModified>2024-01-01T00:00:00Z</LastModified></Contents>"),
         "<Key> has child elements"},
        {"<Error><Code>NoSuchBucket</Code></Error>", "not a listing"},
    };
    // parse_list_page refuses an Error document as not a listing rather than returning its
    // contents.
    for (const auto& [body, detail] : cases) expect_malformed(body, detail);
}

TEST(ListResponse, HostileBodiesAreBounded) {
    // Entity definitions need a document type declaration, which is refused
    // before any entity is defined or expanded.
    const std::string laughs =
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">)"
        R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">)"
        R"(<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">]>)"
        "<ListBucketResult><IsTruncated>false</IsTruncated>" +
        object("&e;&e;&e;&e;&e;&e;&e;&e;") + "</ListBucketResult>";
    // Any document type declaration is refused. The nested entities, each ten times the one below,
    // are therefore never defined or expanded.
    expect_malformed(laughs, "document type declaration");
    // The same refusal keeps an external entity from being read out of a local file.
    expect_malformed(R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>)" + last_page(object("&x;")),
                     "document type declaration");
    // A declaration naming an external DTD is refused too, even though no entity is used.
    expect_malformed(R"(<!DOCTYPE ListBucketResult SYSTEM "http://127.0.0.1/x.dtd">)" + last_page(""),
                     "document type declaration");

    std::string deep = "<ListBucketResult>";
    // The detail must name the depth, so the depth limit has to fire before the unclosed elements
    // could be reported at the end of the input.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    expect_malformed(deep, "nested too deeply");

    XmlLimits small;
    small.max_document_bytes = 4096;
    // 5000 spaces push the body past 4096 bytes. This limit applies to the whole document, not to
    // any one piece of text.
    expect_malformed(last_page(object("k") + std::string(5000, ' ')), "larger than 4096 bytes", small);

    small = XmlLimits{};
    small.max_text_bytes = 1024;
    // A 1025-byte key exceeds max_text_bytes of 1024, while a 1024-byte key below is accepted, so
    // the limit is inclusive.
    expect_malformed(last_page(object(std::string(1025, 'k'))), "text is too long", small);
    // Whitespace between elements counts as text as well, so 2000 spaces after IsTruncated hit the
    // same limit.
    expect_malformed(last_page(std::string(2000, ' ')), "text is too long", small);
    EXPECT_EQ(parse_list_page(last_page(object(std::string(1024, 'k'))), small).objects.size(), 1u);

    small = XmlLimits{};
    small.max_objects = 3;
    // Exactly max_objects objects pass. A fourth is refused, not silently dropped.
    EXPECT_EQ(parse_list_page(last_page(object("a") + object("b") + object("c")), small).objects.size(), 3u);
    expect_malformed(last_page(object("a") + object("b") + object("c") + object("d")), "too many objects", small);
}

// Once a feed has thrown, the parser stays failed: a later valid start tag throws again, and so
// does finish.
TEST(ListResponse, FeedAfterAFailureKeepsFailing) {
    ResponseParser parser;
    EXPECT_THROW(parser.feed("<html>"), S3Error);
    EXPECT_THROW(parser.feed("<ListBucketResult>"), S3Error);
    EXPECT_THROW(parser.finish(), S3Error);
}

TEST(ErrorDocument, Parsing) {
    // parse_error_document returns nullopt instead of throwing. It keeps Code, Message and
    // RequestId, ignores other elements, and leaves any missing ones empty. An empty body, a body
    // that is not XML, one that is cut off, or one with a root other than Error gives nullopt.
    const std::pair<std::string, std::optional<ErrorDocument>> cases[] = {
        {R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>NoSuchBucket</Code>)"
         "<Message>The specified bucket does not exist</Message><BucketName>b</BucketName>"
         "<RequestId>tx00000a-0065</RequestId><HostId>h</HostId></Error>",
         ErrorDocument{"NoSuchBucket", "The specified bucket does not exist", "tx00000a-0065"}},
        {"<Error><Code>AccessDenied</Code></Error>", ErrorDocument{"AccessDenied", "", ""}},
        {"<Error><Code>SignatureDoesNotMatch</Code><StringToSign>AWS4-HMAC-SHA256</StringToSign>"
         "<RequestId>r</RequestId></Error>",
         ErrorDocument{"SignatureDoesNotMatch", "", "r"}},
        {"", std::nullopt},
        {"<html><body>Bad Gateway</body></html>", std::nullopt},
        {"<Error><Code>x</Code>", std::nullopt},
        {"Service Unavailable", std::nullopt},
        {last_page(""), std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(parse_error_document(body), expected);
    }
}

TEST(ErrorDocument, StreamedKindIsKnownAfterTheRootElement) {
    ResponseParser parser;
    parser.feed("<?xml version=\"1.0\"?>\n<Err");
    // The root name is still cut off at <Err, so the kind cannot be known yet.
    EXPECT_EQ(parser.kind(), ResponseParser::Kind::kUnknown);
    parser.feed("or><Code>SlowDown</Code><Mess");
    // The kind is set as soon as the root start tag is complete, before the rest arrives; Message
    // is still split across pieces here.
    EXPECT_EQ(parser.kind(), ResponseParser::Kind::kError);
    parser.feed("age>Please reduce your request rate.</Message></Error>");
    parser.finish();
    // No RequestId was sent, so it reads as empty.
    EXPECT_EQ(parser.error(), (ErrorDocument{"SlowDown", "Please reduce your request rate.", ""}));
}

// The answers about multipart uploads: a page of unfinished uploads (fields
// the parser skips, Initiator and Owner with children, between those it
// reads), the id of a new upload, a completion; and their malformed forms.
TEST(UploadResponses, Parsing) {
    // Feeds the whole body in one piece and finishes, so a malformed body's S3Error reaches the
    // caller.
    const auto parsed = [](const std::string& body) {
        auto parser = std::make_unique<ResponseParser>();
        parser->feed(body);
        parser->finish();
        return parser;
    };
    const std::string upload_fields =
        "<Initiator><ID>ostrel</ID><DisplayName>o</DisplayName></Initiator>"
        "<Owner><ID>ostrel</ID></Owner><StorageClass>STANDARD</StorageClass>";
    // The url EncodingType decodes upload keys too, so dir/a+b%0A becomes "dir/a b" followed by a
    // newline. The second Upload lists its fields in a different order, and its Initiated time of
    // 2000-01-01 reads as 0.
    auto uploads = parsed(
        "<ListMultipartUploadsResult><Bucket>b</Bucket><NextKeyMarker>x</NextKeyMarker>"
        "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
        "<Upload><Key>dir/a+b%0A</Key><UploadId>2~abc</UploadId>" +
        upload_fields +
        "<Initiated>2024-02-29T23:59:59.123Z</Initiated></Upload>"
        "<Upload><Initiated>2000-01-01T00:00:00Z</Initiated><UploadId>2~def</UploadId><Key>z</Key></Upload>"
        "</ListMultipartUploadsResult>");
    ASSERT_EQ(uploads->kind(), ResponseParser::Kind::kUploads);
    const UploadsPage page = uploads->take_uploads();
    EXPECT_TRUE(page.is_truncated);
    EXPECT_EQ(page.uploads, (std::vector<PendingUpload>{{"dir/a b\n", "2~abc", 762566399123000}, {"z", "2~def", 0}}));

    auto initiated = parsed(
        "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>2~xyz</UploadId>"
        "</InitiateMultipartUploadResult>");
    ASSERT_EQ(initiated->kind(), ResponseParser::Kind::kInitiated);
    EXPECT_EQ(initiated->upload_id(), "2~xyz");
    // A completion is recognised by its root element; this test checks only its kind.
    EXPECT_EQ(
        parsed("<CompleteMultipartUploadResult><ETag>&quot;e-2&quot;</ETag></CompleteMultipartUploadResult>")->kind(),
        ResponseParser::Kind::kCompleted);

    // Refused: a truncated uploads page with no uploads, an Upload missing its UploadId or with a
    // bad Initiated time, an empty Upload, and an initiation answer without an UploadId.
    const std::pair<std::string, const char*> malformed[] = {
        {"<ListMultipartUploadsResult><IsTruncated>true</IsTruncated></ListMultipartUploadsResult>",
         "listing of uploads is empty"},
        {"<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>k</Key>"
         "<Initiated>2000-01-01T00:00:00Z</Initiated></Upload></ListMultipartUploadsResult>",
         "lacks its Key, UploadId or Initiated"},
        {"<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>k</Key><UploadId>u</UploadId>"
         "<Initiated>now</Initiated></Upload></ListMultipartUploadsResult>",
         "invalid initiation time"},
        {"<ListMultipartUploadsResult><Upload/></ListMultipartUploadsResult>", "lacks its Key"},
        {"<InitiateMultipartUploadResult><Key>k</Key></InitiateMultipartUploadResult>", "no UploadId"},
    };
    for (const auto& [body, detail] : malformed) {
        SCOPED_TRACE(body);
        try {
            parsed(body);
            ADD_FAILURE() << "accepted";
        } catch (const S3Error& e) {
            EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "58030");
            // value_or turns a missing detail into an empty string, so the check fails instead of
            // throwing.
            EXPECT_NE(e.detail().value_or("").find(detail), std::string::npos) << e.detail().value_or("");
        }
    }
}

}  // namespace
}  // namespace ostrel::s3
