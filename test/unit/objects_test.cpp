// The object vocabulary every backend shares: what a key may be, and the scan
// plan built from a query's conditions (key bounds, exact look-ups, tests
// decided on each object).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/objects/keys.hpp"
#include "core/objects/scan_plan.hpp"
#include "printers.hpp"
#include "temp_tree.hpp"

namespace ostrel::objects {
namespace {

using fs::testing::error_state;

// A condition with one of the server's own operators.
Qual qual(std::string field, std::string op, Value value, bool use_or = false) {
    Qual made{std::move(field), std::move(op), std::move(value), use_or, std::nullopt};
    made.builtin_operator = true;
    return made;
}

// The same condition with a user's operator of that name.
Qual user_operator(Qual condition) {
    condition.builtin_operator = false;
    return condition;
}

// The same condition on parameter $1 whose value is no operand (NULL, or of
// a type without a cell form): its value is the placeholder.
Qual unknown_parameter(const Qual& condition) {
    Qual made{condition.field, condition.operator_name, condition.value, condition.use_or, Param{1, 20}};
    made.builtin_operator = condition.builtin_operator;
    return made;
}

// The same condition on parameter $1 after the scan start filled its value in.
Qual known_parameter(const Qual& condition) {
    Qual made = unknown_parameter(condition);
    made.operand_unknown = false;
    return made;
}

Cell text(const char* s) { return Cell(std::string(s)); }

TEST(ObjectKeys, ShapesOfKeys) {
    const struct {
        std::string key;
        KeyProblem problem;
    } cases[] = {
        {"a", KeyProblem::kNone},
        {"dir/sub/file.txt", KeyProblem::kNone},
        {"name with spaces and ünïcode", KeyProblem::kNone},
        {".hidden", KeyProblem::kNone},
        {"...", KeyProblem::kNone},
        {"", KeyProblem::kEmpty},
        {std::string("a\0b", 3), KeyProblem::kNulByte},
        {"/etc/passwd", KeyProblem::kAbsolute},
        {"a//b", KeyProblem::kEmptyComponent},
        {"a/", KeyProblem::kEmptyComponent},
        {"..", KeyProblem::kDotComponent},
        {"../outside", KeyProblem::kDotComponent},
        {"a/../../outside", KeyProblem::kDotComponent},
        {"a/./b", KeyProblem::kDotComponent},
        {".ostrel-tmp-1-2-3", KeyProblem::kReservedName},
        {"a/.ostrel-tmp-x/b", KeyProblem::kReservedName},
        {std::string(256, 'x'), KeyProblem::kTooLong},
        {std::string(255, 'x'), KeyProblem::kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_key(c.key), c.problem) << c.key;
        if (c.problem != KeyProblem::kNone) {
            EXPECT_EQ(error_state([&] { key_components(c.key); }), state::kInvalidParameterValue) << c.key;
        }
    }
}

TEST(ScanPlan, QualsBecomeKeysBoundsAndTests) {
    const CompareRules bytes{true, true};
    ScanPlan plan = plan_scan({qual("key", "=", text("a")), qual("size", ">", Cell(std::int32_t{2}))}, bytes);
    EXPECT_EQ(plan.keys, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(plan.exact);
    EXPECT_EQ(plan.tests.size(), 2u);

    plan = plan_scan({qual("key", "=", Value::Array{text("b"), text("a"), text("c")}, true),
                      qual("key", "=", Value::Array{text("c"), text("a")}, true)},
                     bytes);
    EXPECT_EQ(plan.keys, (std::vector<std::string>{"a", "c"}));

    plan = plan_scan({qual("key", "~~", text("dir/sub%")), qual("key", "<", text("dir/t"))}, bytes);
    EXPECT_FALSE(plan.keys);
    EXPECT_EQ(plan.bounds.lower, std::optional<std::string>("dir/sub"));
    EXPECT_EQ(plan.bounds.upper, std::optional<std::string>("dir/suc"));
    EXPECT_TRUE(plan.exact);

    // A pattern with more than a prefix still bounds the walk but is left to the server.
    plan = plan_scan({qual("key", "~~", text("a\\%b_%"))}, bytes);
    EXPECT_EQ(plan.bounds.lower, std::optional<std::string>("a%b"));
    EXPECT_FALSE(plan.exact);

    // Under a linguistic collation, ranges are not byte ranges: no bounds, no test.
    plan = plan_scan({qual("key", "<", text("b")), qual("key", "=", text("a"))}, CompareRules{true, false});
    EXPECT_FALSE(plan.bounds.upper);
    EXPECT_EQ(plan.keys, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(plan.exact);
    // Under a nondeterministic one, not even '=' means equal bytes.
    plan = plan_scan({qual("key", "=", text("a")), qual("key", "~~", text("a%"))}, CompareRules{false, false});
    EXPECT_FALSE(plan.keys);
    EXPECT_FALSE(plan.bounds.lower);
    EXPECT_FALSE(plan.exact);

    // Conditions the plan cannot decide leave it inexact and drop nothing.
    for (const Qual& q :
         {qual("body", "=", text("x")), qual("key", "~~*", text("a%")), qual("size", "=", Cell(1.5)),
          qual("key", "@@", text("a")), qual("last_modified", "=", text("now")),
          // A user's operator named like a comparison may compare anything.
          user_operator(qual("key", "=", text("a"))), user_operator(qual("key", "<", text("b"))),
          user_operator(qual("key", "~~", text("a%"))), user_operator(qual("size", ">", Cell(std::int32_t{99}))),
          // A parameter without a known operand holds a placeholder that is no value of the column.
          unknown_parameter(qual("size", "=", Cell(std::int64_t{0}))),
          unknown_parameter(qual("key", "=", text("a")))}) {
        plan = plan_scan({q}, bytes);
        EXPECT_FALSE(plan.exact) << q.field << " " << q.operator_name;
        EXPECT_FALSE(plan.keys) << q.field << " " << q.operator_name;
        EXPECT_FALSE(plan.bounds.lower || plan.bounds.upper) << q.field << " " << q.operator_name;
        EXPECT_TRUE(passes(plan, ObjectEntry{"zz", 9, 0, 0}));
    }
}

TEST(ScanPlan, TestsDecideRows) {
    const CompareRules bytes{true, true};
    const ObjectEntry entry{"dir/file", 10, 946684800 + 1, 500000000};  // 2000-01-01 00:00:01.5 UTC
    const struct {
        Qual q;
        bool passes;
    } cases[] = {
        {qual("key", "=", text("dir/file")), true},
        {qual("key", "<>", text("dir/file")), false},
        {qual("key", "~~", text("dir/%")), true},
        {qual("key", "~~", text("dirx%")), false},
        {qual("key", ">=", text("dir/file")), true},
        {qual("key", ">", text("dir/file")), false},
        {qual("key", "<", Value::Array{text("a"), text("e")}, true), true},
        {qual("key", "<", Value::Array{text("a"), text("e")}, false), false},
        {qual("size", "=", Cell(std::int64_t{10})), true},
        {qual("size", "<", Cell(std::int16_t{10})), false},
        {qual("size", "=", Value::Array{Cell(std::int32_t{1}), Cell(std::int32_t{10})}, true), true},
        {qual("size", "<>", Value::Array{Cell(std::int32_t{1}), Cell(std::int32_t{10})}, false), false},
        {qual("last_modified", "=", Cell(cell::Timestamptz{1500000})), true},
        {qual("last_modified", ">", Cell(cell::Timestamptz{1500000})), false},
        {known_parameter(qual("size", "=", Cell(std::int64_t{10}))), true},
        {known_parameter(qual("key", "=", text("other"))), false},
    };
    for (const auto& c : cases) {
        const ScanPlan plan = plan_scan({c.q}, bytes);
        EXPECT_TRUE(plan.exact) << c.q.field << " " << c.q.operator_name;
        EXPECT_EQ(passes(plan, entry), c.passes) << c.q.field << " " << c.q.operator_name;
    }
}

// Times beyond the server's timestamp range become -infinity or infinity,
// never a wrapped value, and conditions compare them as the server does.
TEST(ScanPlan, ModificationTimesOutsideTheServersRange) {
    constexpr std::int64_t kFirst = -210866803200;  // 4714-11-24 BC 00:00 UTC
    constexpr std::int64_t kEnd = 9224318016000;    // 294277-01-01 00:00 UTC
    const struct {
        std::int64_t sec, nsec, micros;
    } cases[] = {
        {946684800, 0, 0},
        {946684800 + 1, 500000000, 1500000},
        {-1, 999999999, -946684801000000 + 999999},
        {kFirst, 0, -211813488000000000},
        {kFirst - 1, 999999999, kMinusInfinityMicros},
        {kEnd - 1, 999999999, 9223371331199999999},
        {kEnd, 0, kInfinityMicros},
        {-9999999999999, 0, kMinusInfinityMicros},  // about year -314,000
        {INT64_MIN, 0, kMinusInfinityMicros},
        {INT64_MAX, 999999999, kInfinityMicros},
    };
    for (const auto& c : cases) EXPECT_EQ(to_server_micros(c.sec, c.nsec), c.micros) << c.sec;

    const CompareRules bytes{true, true};
    const ObjectEntry late{"late", 1, kEnd + 5, 0};
    const ObjectEntry early{"early", 1, -9999999999999, 0};
    const std::int64_t far = 9223371331199999999;
    EXPECT_TRUE(passes(plan_scan({qual("last_modified", ">", Cell(cell::Timestamptz{far}))}, bytes), late));
    EXPECT_TRUE(passes(plan_scan({qual("last_modified", "=", Cell(cell::Timestamptz{kInfinityMicros}))}, bytes), late));
    EXPECT_FALSE(passes(plan_scan({qual("last_modified", ">", Cell(cell::Timestamptz{-far}))}, bytes), early));
}

TEST(ScanPlan, LikePrefixesAndSuccessors) {
    const struct {
        std::string pattern, prefix;
        bool only;
    } cases[] = {
        {"abc%", "abc", true}, {"abc", "abc", false}, {"a_c%", "a", false}, {"%", "", true},
        {"a\\%%", "a%", true}, {"a%b", "a", false},   {"a%%", "a", false},  {"a\\", "a", false},
    };
    for (const auto& c : cases) {
        const LikePrefix got = like_prefix(c.pattern);
        EXPECT_EQ(got.prefix, c.prefix) << c.pattern;
        EXPECT_EQ(got.prefix_only, c.only) << c.pattern;
    }
    EXPECT_EQ(prefix_successor("ab"), std::optional<std::string>("ac"));
    EXPECT_EQ(prefix_successor("a\xFF"), std::optional<std::string>("b"));
    EXPECT_EQ(prefix_successor("\xFF\xFF"), std::nullopt);
    EXPECT_EQ(prefix_successor(""), std::nullopt);
}

}  // namespace
}  // namespace ostrel::objects
