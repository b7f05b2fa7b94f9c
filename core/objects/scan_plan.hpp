// The scan plan shared by object backends: the key range the query's
// conditions allow (so that a listing can skip or stop), the conditions a
// scan can decide itself on each object, and the conversions both need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interface.hpp"

namespace ostrel::objects {

// One object as a scan sees it: its key, size and modification time.
struct ObjectEntry {
    std::string key;  // relative path, '/' separated
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// Key range of a scan in byte order. Bounds absent are open; `empty` when
// the conditions contradict each other.
struct KeyBounds {
    std::optional<std::string> lower;
    bool lower_inclusive = true;
    std::optional<std::string> upper;
    bool upper_inclusive = true;
    bool empty = false;

    void restrict_lower(std::string value, bool inclusive);
    void restrict_upper(std::string value, bool inclusive);
    // Keys beginning with `prefix` (all of them, not `prefix` itself).
    void restrict_prefix(const std::string& prefix);

    bool admits(std::string_view key) const;
    // No key beginning with `prefix` (a directory's key prefix ending in '/')
    // can be admitted.
    bool excludes_subtree(std::string_view prefix) const;
    // Every key at or after `key` in byte order is beyond the upper bound.
    bool beyond(std::string_view key) const;
};

// The smallest string greater than every string that begins with `prefix`;
// none when there is no such string (the prefix is empty or all 0xFF bytes).
std::optional<std::string> prefix_successor(std::string_view prefix);

// Facts about the quals' comparisons that only the server knows.
struct CompareRules {
    bool deterministic = false;  // '=' on text means equal bytes
    bool byte_order = false;     // '<' on text compares bytes
};

struct ScanPlan {
    KeyBounds bounds;
    std::optional<std::vector<std::string>> keys;  // '=' / IN on key: only these
    // Conditions checked on each file before it becomes a row.
    struct Test {
        enum class Field : std::uint8_t { kKey, kSize, kModified } field;
        std::string op;            // "=", "<>", "<", "<=", ">", ">=", "^@" (starts with)
        std::vector<Cell> values;  // one, or the elements of an array
        bool any = true;           // array: ANY (true) or ALL (false)
    };
    std::vector<Test> tests;
    // Every qual became an exact test (so a row the tests accept is a row the
    // server keeps, and a LIMIT can be counted here).
    bool exact = true;
};

ScanPlan plan_scan(const std::vector<Qual>& quals, const CompareRules& rules);

// Whether the entry passes every test of the plan.
bool passes(const ScanPlan& plan, const ObjectEntry& entry);

// The literal prefix of a LIKE pattern (backslash escapes) and whether the
// pattern is exactly that prefix followed by one '%'.
struct LikePrefix {
    std::string prefix;
    bool prefix_only = false;
};
LikePrefix like_prefix(std::string_view pattern);

// Microseconds since 2000-01-01 00:00:00 UTC, as the server's timestamptz.
// A time before the first the server can hold (4714-11-24 BC) is -infinity
// (kMinusInfinityMicros), one at or after its end (294277 AD) infinity
// (kInfinityMicros): never a wrapped value.
inline constexpr std::int64_t kMinusInfinityMicros = INT64_MIN;
inline constexpr std::int64_t kInfinityMicros = INT64_MAX;
std::int64_t to_server_micros(std::int64_t sec, std::int64_t nsec) noexcept;

}  // namespace ostrel::objects
