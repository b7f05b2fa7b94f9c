// The listing requests a scan of an object-store table makes for its plan,
// against a fake store that pages a sorted key set, and the options of a
// location.
#include "core/s3/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/s3/config.hpp"

namespace ostrel::s3 {
namespace {

// A store holding `keys` that answers ListObjectsV2 as S3 does: keys after
// start-after (or the token, which is the last key given) under the prefix,
// in byte order, at most max-keys per page. Records each request.
struct FakeStore {
    std::set<std::string> keys;
    std::vector<ListRequest> requests;

    ListPage operator()(const ListRequest& request) {
        requests.push_back(request);
        ListPage page;
        const std::string after = request.continuation_token.value_or(request.start_after.value_or(""));
        for (auto it = keys.upper_bound(after); it != keys.end(); ++it) {
            if (it->compare(0, request.prefix.size(), request.prefix) != 0) {
                if (*it > request.prefix) break;
                continue;
            }
            if (page.objects.size() == request.max_keys) {
                page.is_truncated = true;
                page.next_continuation_token = page.objects.back().key;
                break;
            }
            page.objects.push_back(ListedObject{*it, 1, 0, "\"e\""});
        }
        return page;
    }
};

std::vector<std::string> list_all(FakeStore& store, const objects::ScanPlan& plan, std::uint32_t page = 2) {
    ObjectListing listing([&store](const ListRequest& r) { return store(r); }, "p/", plan, page);
    std::vector<std::string> keys;
    ListedObject object;
    while (listing.next(object)) keys.push_back(object.key);
    return keys;
}

FakeStore sample() { return FakeStore{{"other", "p/a", "p/a/b", "p/a/c", "p/b", "p/b/x", "p/c", "q/z"}, {}}; }

TEST(ObjectListing, RangesPrefixesAndKeys) {
    struct Case {
        const char* what;
        objects::ScanPlan plan;
        std::vector<std::string> keys;
        std::string first_prefix;
        std::optional<std::string> first_start_after;
    };
    objects::ScanPlan all;
    objects::ScanPlan under_a;
    under_a.bounds.restrict_prefix("a/");
    objects::ScanPlan after_a;
    after_a.bounds.restrict_lower("a/b", false);
    objects::ScanPlan from_ab;
    from_ab.bounds.restrict_lower("a/b", true);
    objects::ScanPlan below_b;
    below_b.bounds.restrict_upper("b", false);
    objects::ScanPlan lookups;
    lookups.keys = std::vector<std::string>{"c", "a/b", "zz", "c"};
    objects::ScanPlan contradiction;
    contradiction.bounds.restrict_lower("b", true);
    contradiction.bounds.restrict_upper("a", true);
    const Case cases[] = {
        {"everything", all, {"a", "a/b", "a/c", "b", "b/x", "c"}, "p/", std::nullopt},
        {"a prefix", under_a, {"a/b", "a/c"}, "p/a/", std::nullopt},
        {"exclusive lower bound", after_a, {"a/c", "b", "b/x", "c"}, "p/", "p/a/b"},
        {"inclusive lower bound", from_ab, {"a/b", "a/c", "b", "b/x", "c"}, "p/", "p/a/"},
        {"upper bound", below_b, {"a", "a/b", "a/c"}, "p/", std::nullopt},
        {"keys, sorted, each once", lookups, {"a/b", "c"}, "p/a/b", std::nullopt},
        {"no key", contradiction, {}, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeStore store = sample();
        EXPECT_EQ(list_all(store, c.plan), c.keys);
        if (c.keys.empty()) {
            EXPECT_TRUE(store.requests.empty());
            continue;
        }
        ASSERT_FALSE(store.requests.empty());
        EXPECT_EQ(store.requests.front().prefix, c.first_prefix);
        EXPECT_EQ(store.requests.front().start_after, c.first_start_after);
    }
}

TEST(ObjectListing, UpperBoundStopsPaging) {
    FakeStore store = sample();
    objects::ScanPlan plan;
    plan.bounds.restrict_upper("a/b", true);
    EXPECT_EQ(list_all(store, plan, 1), (std::vector<std::string>{"a", "a/b"}));
    // One request per page of one key, and one more that shows the key
    // beyond the bound: never the rest of the prefix.
    EXPECT_EQ(store.requests.size(), 3u);
}

TEST(ObjectListing, KeysOutOfOrderOrOutsideThePrefixFail) {
    for (const std::vector<std::string>& listed :
         {std::vector<std::string>{"p/b", "p/a"}, std::vector<std::string>{"p/a", "p/a"},
          std::vector<std::string>{"q/a"}}) {
        auto fetch = [&listed](const ListRequest&) {
            ListPage page;
            for (const std::string& key : listed) page.objects.push_back(ListedObject{key, 0, 0, ""});
            return page;
        };
        ObjectListing listing(fetch, "p/", objects::ScanPlan{});
        ListedObject object;
        try {
            while (listing.next(object)) {
            }
            ADD_FAILURE() << "no failure for " << listed.front();
        } catch (const S3Error& error) {
            EXPECT_EQ(error.sqlstate(), state::kIoError);
        }
    }
}

TEST(ObjectListing, AFetchThatThrowsIsMadeAgainByTheNextCall) {
    // A request stopped for an interrupt that raised nothing is sent again:
    // no page and no key may be skipped.
    objects::ScanPlan range;
    objects::ScanPlan lookups;
    lookups.keys = std::vector<std::string>{"a", "b", "c"};
    for (const objects::ScanPlan* plan : {&range, &lookups}) {
        for (std::size_t failing = 0; failing < 4; ++failing) {
            FakeStore store = sample();
            std::size_t calls = 0;
            ObjectListing listing(
                [&](const ListRequest& r) {
                    if (calls++ == failing) throw Interrupted();
                    return store(r);
                },
                "p/", *plan, 2);
            std::vector<std::string> keys;
            ListedObject object;
            for (;;) {
                try {
                    if (!listing.next(object)) break;
                    keys.push_back(object.key);
                } catch (const Interrupted&) {
                }
            }
            FakeStore again = sample();
            EXPECT_EQ(keys, list_all(again, *plan)) << "failing call " << failing;
        }
    }
}

TEST(ObjectListing, LookUpFindsOnlyTheExactKey) {
    FakeStore store = sample();
    ObjectListing listing([&store](const ListRequest& r) { return store(r); }, "p/", objects::ScanPlan{});
    ASSERT_TRUE(listing.look_up("a/b").has_value());
    EXPECT_EQ(listing.look_up("a/b")->key, "a/b");
    EXPECT_FALSE(listing.look_up("a/").has_value());  // only "p/a/b" begins with it
    EXPECT_EQ(store.requests.back().max_keys, 1u);
}

TEST(LocationConfig, OptionsAndTheirErrors) {
    const LocationConfig config = location_config({{"url", "s3://bucket/data"},
                                                   {"endpoint", "https://S3.example:8443"},
                                                   {"region", "eu"},
                                                   {"addressing_style", "virtual"},
                                                   {"retries", "0"},
                                                   {"max_connections", "64"},
                                                   {"read_timeout_ms", "250"}},
                                                  {{"path", "/sub//dir/"}});
    EXPECT_EQ(config.bucket, "bucket");
    EXPECT_EQ(config.prefix, "data/sub/dir/");
    EXPECT_EQ(config.client.endpoint.text(), "https://s3.example:8443");
    EXPECT_EQ(config.client.region, "eu");
    EXPECT_EQ(config.client.style, AddressingStyle::kVirtual);
    EXPECT_EQ(config.client.retries, 0u);
    EXPECT_EQ(config.client.max_connections, 64u);
    EXPECT_EQ(config.client.read_timeout_ms, 250u);

    const OptionMap base{{"url", "s3://bucket"}, {"endpoint", "http://h"}};
    struct Bad {
        OptionMap server;
        OptionMap table;
        std::int32_t state;
    };
    auto with = [&base](const char* name, const char* value) {
        OptionMap options = base;
        options[name] = value;
        return options;
    };
    const Bad bad[] = {
        {{{"url", "s3://bucket"}}, {}, state::kFdwInvalidOptionValue},
        {{{"endpoint", "http://h"}}, {}, state::kFdwInvalidOptionValue},
        {with("retries", "-1"), {}, state::kFdwInvalidOptionValue},
        {with("connect_timeout_ms", "0"), {}, state::kFdwInvalidOptionValue},
        {with("max_connections", "0"), {}, state::kFdwInvalidOptionValue},
        {with("max_connections", "65"), {}, state::kFdwInvalidOptionValue},
        {with("secret_access_key", "s"), {}, state::kFdwInvalidOptionValue},
        {base, {{"session_token", "t"}}, state::kFdwInvalidOptionValue},
        {base, {{"path", "../up"}}, state::kFdwInvalidOptionValue},
        {with("endpoint", "ftp://h"), {}, state::kFdwInvalidOptionValue},
    };
    for (const Bad& b : bad) {
        try {
            location_config(b.server, b.table);
            ADD_FAILURE() << "accepted";
        } catch (const S3Error& error) {
            EXPECT_EQ(error.sqlstate(), b.state) << error.what();
            EXPECT_EQ(std::string(error.what()).find("\"s\""), std::string::npos);
        }
    }
}

TEST(LocationConfig, MappingCredentials) {
    const auto full =
        mapping_credentials({{"access_key_id", "AK"}, {"secret_access_key", "SK"}, {"session_token", "T"}}, "loc");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->access_key_id, "AK");
    EXPECT_EQ(full->secret_access_key, "SK");
    EXPECT_EQ(full->session_token, "T");
    EXPECT_FALSE(mapping_credentials({{"anonymous", "true"}}, "loc").has_value());
    for (const OptionMap& incomplete :
         {OptionMap{}, OptionMap{{"access_key_id", "AK"}},
          OptionMap{{"access_key_id", ""}, {"secret_access_key", "SK"}}, OptionMap{{"anonymous", "false"}}}) {
        try {
            mapping_credentials(incomplete, "loc");
            ADD_FAILURE() << "accepted";
        } catch (const S3Error& error) {
            EXPECT_EQ(error.sqlstate(), state::kInvalidAuthorization);
            EXPECT_EQ(std::string(error.what()).find("SK"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace ostrel::s3
