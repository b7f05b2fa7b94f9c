// Object-store urls, bucket names, key prefixes, endpoints, the endpoint
// allow-list and the address of a request under both addressing styles.
#include "core/s3/location.hpp"

#include <gtest/gtest.h>

#include "core/s3/store_error.hpp"

namespace ostrel::s3 {
namespace {

TEST(S3Url, BucketAndPrefix) {
    struct Case {
        const char* url;
        S3Url expected;
    };
    const Case cases[] = {
        {"s3://bucket", {"bucket", ""}},
        {"s3://bucket/", {"bucket", ""}},
        {"S3://bucket/data", {"bucket", "data/"}},
        {"s3://my.bucket-1/data/2024/", {"my.bucket-1", "data/2024/"}},
        {"s3://bucket//a///b", {"bucket", "a/b/"}},
        {"s3://bucket/a b/%41/\xC3\xA9", {"bucket", "a b/%41/\xC3\xA9/"}},
        {"s3://bucket/.hidden/..x", {"bucket", ".hidden/..x/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(parse_s3_url(c.url), c.expected);
    }
}

TEST(S3Url, RefusedUrls) {
    const char* cases[] = {
        "",
        "s3:/bucket",
        "file:///srv/x",
        "s3://",
        "s3://Bucket/x",       // upper case
        "s3://ab",             // too short
        "s3://bucket_name",    // underscore
        "s3://user@bucket/x",  // user information
        "s3://bucket:443/x",   // a port
        "s3://192.168.1.1/x",  // an address
        "s3://bucket?x=1",     // a query
        "s3://bucket/x#frag",  // a fragment
        "s3://bucket/a/../b",  // a dot component
        "s3://bucket/a/./b",
        "s3://bucket/a\nb",  // a control character
        "s3://bucket/a\x7F",
    };
    for (const char* url : cases) {
        SCOPED_TRACE(url);
        try {
            parse_s3_url(url);
            ADD_FAILURE() << "accepted";
        } catch (const S3Error& e) {
            EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "HV024");
        }
    }
}

TEST(S3Url, BucketNames) {
    const std::pair<std::string, bool> cases[] = {
        {"abc", true},
        {"a-b.c-d", true},
        {"123", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"ab", false},
        {"-ab", false},
        {"ab-", false},
        {".ab", false},
        {"ab.", false},
        {"a..b", false},
        {"aBc", false},
        {"a_b", false},
        {"a/b", false},
        {"10.0.0.1", false},
        {"xn--abc", false},
    };
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(valid_bucket_name(name), valid);
    }
}

TEST(S3Url, TablePathAddsASubPrefix) {
    EXPECT_EQ(key_prefix("", "path"), "");
    EXPECT_EQ(key_prefix("/", "path"), "");
    EXPECT_EQ(key_prefix("/logs//2024/", "path"), "logs/2024/");
    try {
        key_prefix("logs/../../other", "table option \"path\"");
        ADD_FAILURE() << "accepted";
    } catch (const S3Error& e) {
        EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "HV024");
        EXPECT_EQ(e.message(), "invalid table option \"path\"");
    }
}

TEST(Endpoint, Parsing) {
    struct Case {
        const char* text;
        Endpoint expected;
        const char* shown;
    };
    const Case cases[] = {
        {"https://s3.example.com", {"https", "s3.example.com", 443}, "https://s3.example.com"},
        {"HTTPS://S3.Example.COM:443/", {"https", "s3.example.com", 443}, "https://s3.example.com"},
        {"http://127.0.0.1:57480", {"http", "127.0.0.1", 57480}, "http://127.0.0.1:57480"},
        {"http://localhost", {"http", "localhost", 80}, "http://localhost"},
        {"https://[::1]:8443", {"https", "[::1]", 8443}, "https://[::1]:8443"},
        {"https://[::1]", {"https", "[::1]", 443}, "https://[::1]"},
        {"http://h:443", {"http", "h", 443}, "http://h:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Endpoint endpoint = parse_endpoint(c.text);
        EXPECT_EQ(endpoint, c.expected);
        EXPECT_EQ(endpoint.text(), c.shown);
    }
}

TEST(Endpoint, RefusedEndpoints) {
    const char* cases[] = {
        "",
        "s3.example.com",
        "ftp://h",
        "file:///etc/passwd",
        "https://",
        "https://user:pw@h",
        "https://h/path",
        "https://h?x",
        "https://h#x",
        "https://h:0",
        "https://h:65536",
        "https://h:",
        "https://h:8o",
        "https://h:-1",
        "https://h\\@evil",
        "https://-h",
        "https://h_1",
        "https://a..b",
        "https://h.",
        "https://127.1",  // numeric shorthand resolvers read as 127.0.0.1
        "https://2130706433",
        "https://127.0.0.01",
        "https://256.0.0.1",
        "https://::1",
        "https://[::1%25eth0]",
        "https://[h]",
        "https://h\r\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            parse_endpoint(text);
            ADD_FAILURE() << "accepted";
        } catch (const S3Error& e) {
            EXPECT_EQ(unpack_sqlstate(e.sqlstate()), "HV024");
            EXPECT_EQ(e.message().find('\n'), std::string::npos) << e.message();
        }
    }
}

TEST(EndpointAllowList, ExactSchemeHostAndPort) {
    const EndpointAllowList list = parse_allowed_endpoints(
        " https://s3.example.com , http://127.0.0.1:57480,,not an endpoint, https://[::1]:8443/");
    EXPECT_EQ(list.entries.size(), 3u);
    EXPECT_EQ(list.invalid, std::vector<std::string>{"not an endpoint"});
    const std::pair<const char*, bool> cases[] = {
        {"https://s3.example.com", true},           {"https://S3.EXAMPLE.com:443", true},
        {"http://s3.example.com", false},        // another scheme
        {"https://s3.example.com:8443", false},  // another port
        {"https://s3.example.com.evil.org", false}, {"https://evil.s3.example.com", false},
        {"http://127.0.0.1:57480", true},           {"http://localhost:57480", false},  // names are never resolved
        {"http://127.0.0.1:57481", false},          {"https://[::1]:8443", true},
        {"https://[0:0::1]:8443", false},
    };
    for (const auto& [text, allowed] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(list.allows(parse_endpoint(text)), allowed);
    }
}

TEST(EndpointAllowList, EmptyAllowsNothing) {
    for (const char* setting : {"", " ", ",", "*", "https://*"}) {
        SCOPED_TRACE(setting);
        const EndpointAllowList list = parse_allowed_endpoints(setting);
        EXPECT_TRUE(list.entries.empty());
        EXPECT_FALSE(list.allows(parse_endpoint("https://s3.example.com")));
    }
}

TEST(RequestTarget, AddressingStyles) {
    struct Case {
        const char* endpoint;
        AddressingStyle style;
        const char* key;
        RequestTarget expected;
    };
    const Case cases[] = {
        {"https://s3.example.com",
         AddressingStyle::kPath,
         "a/b.txt",
         {"https://s3.example.com", "s3.example.com", "/bucket/a/b.txt"}},
        {"http://127.0.0.1:57480",
         AddressingStyle::kPath,
         "",
         {"http://127.0.0.1:57480", "127.0.0.1:57480", "/bucket"}},
        {"https://s3.example.com:8443",
         AddressingStyle::kVirtual,
         "a/../b",
         {"https://bucket.s3.example.com:8443", "bucket.s3.example.com:8443", "/a/../b"}},
        {"https://s3.example.com",
         AddressingStyle::kVirtual,
         "",
         {"https://bucket.s3.example.com", "bucket.s3.example.com", "/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        const RequestTarget target = request_target(parse_endpoint(c.endpoint), c.style, "bucket", c.key);
        EXPECT_EQ(target.origin, c.expected.origin);
        EXPECT_EQ(target.host, c.expected.host);
        EXPECT_EQ(target.path, c.expected.path);
    }
    EXPECT_THROW(request_target(parse_endpoint("http://127.0.0.1:1"), AddressingStyle::kVirtual, "bucket", "k"),
                 S3Error);
    EXPECT_THROW(request_target(parse_endpoint("http://[::1]:1"), AddressingStyle::kVirtual, "bucket", "k"), S3Error);
}

TEST(RequestTarget, AddressingStyleOption) {
    EXPECT_EQ(parse_addressing_style("path"), AddressingStyle::kPath);
    EXPECT_EQ(parse_addressing_style("virtual"), AddressingStyle::kVirtual);
    for (const char* text : {"", "Path", "virtual-host", "dns"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parse_addressing_style(text), S3Error);
    }
}

}  // namespace
}  // namespace ostrel::s3
