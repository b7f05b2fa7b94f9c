// Request signing on the module's crypto provider: the published Signature
// Version 4 test suite and the S3 API reference's signing examples, the
// encodings shared by the signature and the wire, and what the signer
// refuses to put into a header.
#include "core/s3/sigv4.hpp"

#include <gtest/gtest.h>

#include "core/s3/location.hpp"
#include "core/s3/store_error.hpp"
#include "crypto/signing_hash.hpp"

namespace ostrel::s3 {
namespace {

const SigningHash& fips_hash() {
    static const std::unique_ptr<crypto::CryptoProvider> provider = crypto::aws_lc_fips_provider();
    static const crypto::ProviderSigningHash hash(*provider);
    return hash;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Cases of the published Signature Version 4 test suite (credentials
// AKIDEXAMPLE, region us-east-1, service "service", 2015-08-30T12:36:00Z),
// with the suite's canonical request, string to sign and Authorization value.
// The suite's raw requests are given here as method, unencoded path, query
// parameters and headers.
struct SuiteCase {
    const char* name;
    const char* method;
    const char* path;
    QueryParams query;
    Headers headers;
    const char* canonical;
    const char* to_sign_hash;  // the last line of the string to sign
    const char* signature;
};

Headers suite_headers(Headers extra = {}) {
    Headers headers{{"Host", "example.amazonaws.com"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    headers.emplace_back("X-Amz-Date", "20150830T123600Z");
    return headers;
}

const std::vector<SuiteCase>& suite_cases() {
    static const std::vector<SuiteCase> cases = {
        {"get-vanilla",
         "GET",
         "/",
         {},
         suite_headers(),
         "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case",
         "GET",
         "/",
         {{"Param2", "value2"}, {"Param1", "value1"}},
         suite_headers(),
         "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
         "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-query-order-key",
         "GET",
         "/",
         {{"Param1", "value2"}, {"Param1", "Value1"}},
         suite_headers(),
         "GET\n/\nParam1=Value1&Param1=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
         "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "704b4cef673542d84cdff252633f065e8daeba5f168b77116f8b1bcaf3d38f89",
         "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
        {"get-vanilla-query-order-value",
         "GET",
         "/",
         {{"Param1", "value2"}, {"Param1", "value1"}},
         suite_headers(),
         "GET\n/\nParam1=value1&Param1=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
         "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "c968629d70850097a2d8781c9bf7edcb988b04cac14cca9be4acc3595f884606",
         "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
        {"get-vanilla-query-unreserved",
         "GET",
         "/",
         {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
           "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
         suite_headers(),
         "GET\n/\n-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
         "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\nhost:example.amazonaws.com\n"
         "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "c30d4703d9f799439be92736156d47ccfb2d879ddf56f5befa6d1d6aab979177",
         "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        {"get-vanilla-utf8-query",
         "GET",
         "/",
         {{"\xE1\x88\xB4", "bar"}},
         suite_headers(),
         "GET\n/\n%E1%88%B4=bar\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "eb30c5bed55734080471a834cc727ae56beb50e5f39d1bff6d0d38cb192a7073",
         "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        {"get-unreserved",
         "GET",
         "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         {},
         suite_headers(),
         "GET\n/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\n\n"
         "host:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "6a968768eefaa713e2a6b16b589a8ea192661f098f37349f4e2c0082757446f9",
         "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
        {"get-utf8",
         "GET",
         "/\xE1\x88\xB4",
         {},
         suite_headers(),
         "GET\n/%E1%88%B4\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "2a0a97d02205e45ce2e994789806b19270cfbbb0921b278ccf58f5249ac42102",
         "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        {"get-header-value-trim",
         "GET",
         "/",
         {},
         suite_headers({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}),
         "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
         "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "a726db9b0df21c14f559d0a978e563112acb1b9e05476f0a6a1c7d68f28605c7",
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        {"get-header-key-duplicate",
         "GET",
         "/",
         {},
         suite_headers({{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}),
         "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value2,value2,value1\nx-amz-date:20150830T123600Z\n\n"
         "host;my-header1;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "dc7f04a3abfde8d472b0ab1a418b741b7c67174dad1551b4117b15527fbe966c",
         "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        {"get-header-value-order",
         "GET",
         "/",
         {},
         suite_headers(
             {{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"}, {"My-Header1", "value2"}}),
         "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value4,value1,value3,value2\n"
         "x-amz-date:20150830T123600Z\n\nhost;my-header1;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "31ce73cd3f3d9f66977ad3dd957dc47af14df92fcd8509f59b349e9137c58b86",
         "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
        {"post-header-value-case",
         "POST",
         "/",
         {},
         suite_headers({{"My-Header1", "VALUE1"}}),
         "POST\n/\n\nhost:example.amazonaws.com\nmy-header1:VALUE1\nx-amz-date:20150830T123600Z\n\n"
         "host;my-header1;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d51ced243e649e3de6ef63afbbdcbca03131a21a7103a1583706a64618606a93",
         "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
    };
    return cases;
}

TEST(SigV4, PublishedTestSuite) {
    const Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    const SigningScope scope{"20150830", "us-east-1", "service"};
    for (const SuiteCase& c : suite_cases()) {
        SCOPED_TRACE(c.name);
        const HttpRequest request{c.method, c.path, c.query, c.headers, std::string(kEmptyPayloadHash)};
        const CanonicalRequest canonical = canonical_request(request);
        EXPECT_EQ(canonical.text, c.canonical);
        EXPECT_EQ(string_to_sign("20150830T123600Z", scope, canonical.text, fips_hash()),
                  "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n" +
                      std::string(c.to_sign_hash));
        EXPECT_EQ(authorization(request, credentials, "20150830T123600Z", scope, fips_hash()),
                  "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                  "SignedHeaders=" +
                      canonical.signed_headers + ", Signature=" + c.signature);
    }
}

TEST(SigV4, SigningKeyDerivation) {
    // The derivation example of the signing documentation (service iam).
    const SigningScope scope{"20120215", "us-east-1", "iam"};
    EXPECT_EQ(hex(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", scope, fips_hash())),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The signing examples of the S3 API reference (examplebucket, credentials
// AKIAIOSFODNN7EXAMPLE, 2013-05-24T00:00:00Z, us-east-1), addressed through
// request_target in virtual style as those requests are.
TEST(SigV4, S3ReferenceExamples) {
    struct Case {
        const char* name;
        const char* method;
        const char* key;
        QueryParams query;
        Headers headers;  // besides Host
        const char* payload_hash;
        const char* to_sign_hash;
        const char* signature;
    };
    const char* empty = kEmptyPayloadHash.data();
    const char* welcome = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
    const Case cases[] = {
        {"GET Object",
         "GET",
         "test.txt",
         {},
         {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty}, {"x-amz-date", "20130524T000000Z"}},
         empty,
         "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT Object",
         "PUT",
         "test$file.text",
         {},
         {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
          {"x-amz-content-sha256", welcome}},
         welcome,
         "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET Bucket Lifecycle",
         "GET",
         "",
         {{"lifecycle", ""}},
         {{"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", empty}},
         empty,
         "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"List Objects",
         "GET",
         "",
         {{"max-keys", "2"}, {"prefix", "J"}},
         {{"x-amz-date", "20130524T000000Z"}, {"x-amz-content-sha256", empty}},
         empty,
         "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    const Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    const SigningScope scope{"20130524", "us-east-1", "s3"};
    const Endpoint endpoint = parse_endpoint("https://s3.amazonaws.com");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestTarget target = request_target(endpoint, AddressingStyle::kVirtual, "examplebucket", c.key);
        EXPECT_EQ(target.origin, "https://examplebucket.s3.amazonaws.com");
        HttpRequest request{c.method, target.path, c.query, {{"Host", target.host}}, c.payload_hash};
        request.headers.insert(request.headers.end(), c.headers.begin(), c.headers.end());
        const CanonicalRequest canonical = canonical_request(request);
        EXPECT_EQ(
            string_to_sign("20130524T000000Z", scope, canonical.text, fips_hash()),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n" + std::string(c.to_sign_hash));
        const std::string value = authorization(request, credentials, "20130524T000000Z", scope, fips_hash());
        EXPECT_EQ(value.substr(value.rfind('=') + 1), c.signature);
    }
}

TEST(SigV4, SignRequestAddsTheDateHashTokenAndAuthorization) {
    // The GET Object example again, with the date and hash headers left to
    // sign_request: 2013-05-24T00:00:00Z.
    const Credentials credentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    HttpRequest request{"GET",
                        "/test.txt",
                        {},
                        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}},
                        std::string(kEmptyPayloadHash)};
    sign_request(request, credentials, "us-east-1", 1369353600, fips_hash());
    const Headers expected{
        {"Host", "examplebucket.s3.amazonaws.com"},
        {"Range", "bytes=0-9"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
        {"Authorization",
         "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
         "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
         "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    };
    EXPECT_EQ(request.headers, expected);

    // A session token is sent and signed.
    HttpRequest with_token{"GET", "/b/k", {}, {{"Host", "h"}}, std::string(kUnsignedPayload)};
    sign_request(with_token, {"AKID", "secret", "token/+="}, "eu", 1369353600, fips_hash());
    ASSERT_EQ(with_token.headers.size(), 5u);
    EXPECT_EQ(with_token.headers[2].second, "UNSIGNED-PAYLOAD");
    EXPECT_EQ(with_token.headers[3], (std::pair<std::string, std::string>{"x-amz-security-token", "token/+="}));
    EXPECT_NE(with_token.headers[4].second.find("/20130524/eu/s3/aws4_request, "
                                                "SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                                                "x-amz-security-token, "),
              std::string::npos)
        << with_token.headers[4].second;
}

TEST(SigV4, AmzDate) {
    EXPECT_EQ(amz_date(0), "19700101T000000Z");
    EXPECT_EQ(amz_date(1440938160), "20150830T123600Z");
    EXPECT_EQ(amz_date(4102444799), "20991231T235959Z");
}

TEST(SigV4, UriEncoding) {
    struct Case {
        std::string text;
        bool keep_slash;
        const char* encoded;
    };
    const Case cases[] = {
        {"AZaz09-._~", false, "AZaz09-._~"},
        {"a b+c", false, "a%20b%2Bc"},
        {"a/b", false, "a%2Fb"},
        {"a/b", true, "a/b"},
        {"*%=&?#:@", true, "%2A%25%3D%26%3F%23%3A%40"},
        {"caf\xC3\xA9", true, "caf%C3%A9"},
        {std::string("\x00\x7F\xFF", 3), true, "%00%7F%FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(uri_encode(c.text, c.keep_slash), c.encoded);
    }
}

TEST(SigV4, PathsAreEncodedBySegmentAndNeverNormalised) {
    // What is signed is what is sent: dot segments and empty segments are
    // part of an object's key and must reach the store untouched.
    const std::pair<const char*, const char*> cases[] = {
        {"/b/a/../c", "/b/a/../c"},         {"/b/./x", "/b/./x"},   {"/b/a//c/", "/b/a//c/"},
        {"/b/k=v&x y", "/b/k%3Dv%26x%20y"}, {"/b/%2F", "/b/%252F"},
    };
    for (const auto& [path, encoded] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(encoded_path(path), encoded);
        const HttpRequest request{"GET", path, {}, {{"Host", "h"}}, std::string(kEmptyPayloadHash)};
        EXPECT_EQ(canonical_request(request).text.substr(0, 4 + std::string(encoded).size() + 1),
                  "GET\n" + std::string(encoded) + "\n");
    }
    EXPECT_THROW(encoded_path("b/key"), S3Error);
    EXPECT_THROW(encoded_path(""), S3Error);
}

TEST(SigV4, CanonicalQueryEncodesAndSorts) {
    const QueryParams params{{"prefix", "a b/c"},
                             {"list-type", "2"},
                             {"continuation-token", "1/+="},
                             {"start-after", ""},
                             {"encoding-type", "url"}};
    EXPECT_EQ(canonical_query(params),
              "continuation-token=1%2F%2B%3D&encoding-type=url&list-type=2&prefix=a%20b%2Fc&start-after=");
    EXPECT_EQ(canonical_query({}), "");
}

TEST(SigV4, RefusesHeadersThatWouldChangeTheRequest) {
    struct Case {
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {"X-Test", "a\r\nX-Injected: 1"},
        {"X-Test", "a\nb"},
        {"X-Test", std::string("a\0b", 3)},
        {"Bad Name", "v"},
        {"x:y", "v"},
        {"", "v"},
        {"na\xC3\xAFve", "v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpRequest request{"GET", "/", {}, {{"Host", "h"}, {c.name, c.value}}, std::string(kEmptyPayloadHash)};
        try {
            canonical_request(request);
            ADD_FAILURE() << "accepted";
        } catch (const S3Error& e) {
            EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "22023");
            EXPECT_EQ(e.message().find("Injected"), std::string::npos) << e.message();
        }
    }

    // A session token with a line break would add a header of its own; the
    // error names the header, never the token.
    HttpRequest request{"GET", "/", {}, {{"Host", "h"}}, std::string(kEmptyPayloadHash)};
    try {
        sign_request(request, {"AKID", "secret", "tok\r\nX-Evil: secret-token"}, "r", 0, fips_hash());
        ADD_FAILURE() << "accepted";
    } catch (const S3Error& e) {
        EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "22023");
        EXPECT_NE(e.message().find("x-amz-security-token"), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find("secret-token"), std::string::npos) << e.message();
    }
}

TEST(SigV4, RefusesAccessKeyIdsThatWouldChangeTheHeader) {
    for (const char* id : {"", "AKID/20130524", "AKID, Signature=0", "AKID\r\nX: 1", "AK ID"}) {
        SCOPED_TRACE(id);
        HttpRequest request{"GET", "/", {}, {{"Host", "h"}}, std::string(kEmptyPayloadHash)};
        try {
            sign_request(request, {id, "secret", ""}, "r", 0, fips_hash());
            ADD_FAILURE() << "accepted";
        } catch (const S3Error& e) {
            EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "HV024");
            EXPECT_EQ(e.message(), "invalid access key id");
        }
    }
}

}  // namespace
}  // namespace ostrel::s3
