// The shared scan plan: key bounds, the plan built from the quals, and the
// conversions it needs.
#include "core/objects/scan_plan.hpp"

#include <algorithm>
#include <cstdint>

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::objects {

// ---------------------------------------------------------------------------
// Key bounds.

void KeyBounds::restrict_lower(std::string value, bool inclusive) {
    // The lower bound only tightens: a new value replaces it when there is no bound, when the
    // value is greater, or when it equals the bound and is exclusive, because "> v" is narrower
    // than ">= v". Example: with lower "b" inclusive, restrict_lower("b", false) makes it
    // exclusive, and restrict_lower("a", true) changes nothing.
    if (!lower || value > *lower || (value == *lower && !inclusive)) {
        lower = std::move(value);
        lower_inclusive = inclusive;
    }
}

// The upper bound mirrors the lower one. A smaller value, or the same value made exclusive,
// replaces it, and a looser value is ignored.
void KeyBounds::restrict_upper(std::string value, bool inclusive) {
    if (!upper || value < *upper || (value == *upper && !inclusive)) {
        upper = std::move(value);
        upper_inclusive = inclusive;
    }
}

// A prefix becomes the range [prefix, successor). Example: "ab" sets lower "ab" inclusive and
// upper "ac" exclusive. When no successor exists, only the lower bound is set; for the empty
// prefix that lower bound admits every key.
void KeyBounds::restrict_prefix(const std::string& prefix) {
    restrict_lower(prefix, true);
    if (std::optional<std::string> successor = prefix_successor(prefix)) restrict_upper(std::move(*successor), false);
}

// string_view::compare orders bytes as unsigned values, which matches the byte order of the
// bounds. A key equal to a bound passes only when that bound is inclusive.
bool KeyBounds::admits(std::string_view key) const {
    if (empty) return false;
    if (lower) {
        const int c = key.compare(*lower);
        if (c < 0 || (c == 0 && !lower_inclusive)) return false;
    }
    if (upper) {
        const int c = key.compare(*upper);
        if (c > 0 || (c == 0 && !upper_inclusive)) return false;
    }
    return true;
}

bool KeyBounds::excludes_subtree(std::string_view prefix) const {
    if (empty) return true;
    // Keys below are > prefix and < successor(prefix).
    if (upper && prefix >= std::string_view(*upper)) return true;
    // Every key under the prefix is below its successor, so a successor at or below the lower
    // bound leaves no key that can reach it. Example: lower "b/" and prefix "a/" give successor
    // "a0", and "a0" <= "b/", so the subtree is skipped.
    if (lower) {
        std::optional<std::string> successor = prefix_successor(prefix);
        if (successor && *successor <= *lower) return true;
    }
    return false;
}

// A walk in byte order can stop at the first key for which this holds, since every later key is
// larger still. With no upper bound the walk never stops early, unless the bounds are empty.
bool KeyBounds::beyond(std::string_view key) const {
    if (empty) return true;
    if (!upper) return false;
    const int c = key.compare(*upper);
    return c > 0 || (c == 0 && !upper_inclusive);
}

// Trailing 0xFF bytes cannot be incremented, so they are dropped before one is added to the last
// remaining byte. Examples: "ab" gives "ac", and "a\xFF" gives "b".
std::optional<std::string> prefix_successor(std::string_view prefix) {
    std::string out(prefix);
    while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
    if (out.empty()) return std::nullopt;
    // The round trip through unsigned char makes the increment act on the byte value, also for
    // bytes above 0x7F.
    out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
    return out;
}

// ---------------------------------------------------------------------------
// The scan plan.

LikePrefix like_prefix(std::string_view pattern) {
    LikePrefix out;
    std::size_t i = 0;
    // Literal characters are copied up to the first unescaped wildcard, because after a '%' or '_'
    // the match is no longer fixed text.
    for (; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%' || c == '_') break;
        // The character after a backslash is taken literally, even when it is a wildcard. Example:
        // "a\%b%" gives prefix "a%b" with prefix_only true.
        if (c == '\\') {
            // A lone trailing backslash keeps the prefix read so far for bounding, but prefix_only
            // is false, so the qual is never decided here.
            if (i + 1 == pattern.size()) return LikePrefix{out.prefix, false};  // malformed: the server says so
            out.prefix += pattern[++i];
            continue;
        }
        out.prefix += c;
    }
    // The `&&` keeps pattern[i] from being read when the loop ran to the end. Examples: "ab%" is
    // prefix only, while "ab", "ab_", "ab%c" and "ab%%" are not.
    out.prefix_only = i + 1 == pattern.size() && pattern[i] == '%';
    return out;
}

std::int64_t to_server_micros(std::int64_t sec, std::int64_t nsec) noexcept {
    constexpr std::int64_t kUnixToServerEpoch = 946684800;  // seconds from 1970-01-01 to 2000-01-01
    // The server's range of timestamps: from 4714-11-24 BC 00:00 UTC
    // (included) to 294277-01-01 00:00 UTC (excluded), in seconds of the
    // Unix epoch.
    constexpr std::int64_t kFirstSecond = -211813488000 + kUnixToServerEpoch;
    constexpr std::int64_t kEndSecond = 9223371331200 + kUnixToServerEpoch;
    // Times outside the server's range clamp to the infinities, so the multiplication below is
    // never reached with a value that could overflow.
    if (sec < kFirstSecond) return kMinusInfinityMicros;
    if (sec >= kEndSecond) return kInfinityMicros;
    // Within the range nothing overflows; the nanoseconds of a time are
    // always 0 to 999,999,999.
    return (sec - kUnixToServerEpoch) * 1000000 + nsec / 1000;
}

namespace {

// Any of the three signed integer payloads is widened to int64. Other kinds, I8 included, give
// nothing, and plan_scan then treats a size operand as untyped.
std::optional<std::int64_t> integer_of(const Cell& cell) {
    if (const auto* v = cell.get_if<std::int64_t>()) return *v;
    if (const auto* v = cell.get_if<std::int32_t>()) return *v;
    if (const auto* v = cell.get_if<std::int16_t>()) return *v;
    return std::nullopt;
}

// These six operators apply to all three fields. "^@" is admitted separately in plan_scan, only
// for a scalar operand.
bool is_comparison(std::string_view op) {
    return op == "=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

// An operator name is applied to two values, with "^@" meaning starts-with and evaluated only for
// string_view. Any name not matched yields true.
template <typename T>
bool compare(const T& a, std::string_view op, const T& b) {
    if (op == "=") return a == b;
    if (op == "<>") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    if (op == ">=") return a >= b;
    if constexpr (std::is_same_v<T, std::string_view>) {
        // substr clamps at the key's length, so a key shorter than the prefix compares unequal.
        if (op == "^@") return a.substr(0, b.size()) == b;
    }
    return true;
}

// The get_if and integer_of results are dereferenced directly, relying on plan_scan admitting only
// operands whose payload matches the field.
bool test_value(const ScanPlan::Test& test, const ObjectEntry& entry, const Cell& value) {
    switch (test.field) {
        case ScanPlan::Test::Field::kKey:
            return compare<std::string_view>(entry.key, test.op, *value.get_if<std::string>());
        case ScanPlan::Test::Field::kSize:
            // A size beyond int64 cannot be stored in a bigint anyway.
            return compare<std::int64_t>(static_cast<std::int64_t>(entry.size), test.op, *integer_of(value));
        case ScanPlan::Test::Field::kModified:
            // The modification time is converted to the server's timestamptz microseconds so it
            // compares directly with the operand's micros. Times outside the range compare as the
            // infinities.
            return compare<std::int64_t>(to_server_micros(entry.mtime_sec, entry.mtime_nsec), test.op,
                                         value.get_if<cell::Timestamptz>()->micros);
    }
    return true;
}

// The key bounds one comparison of the key with `value` implies.
void bound_key(KeyBounds& bounds, std::string_view op, const std::string& value) {
    // Only the ordering operators and "^@" narrow the range. "=" is handled through the key list,
    // and "<>" leaves the range as it is.
    if (op == "<")
        bounds.restrict_upper(value, false);
    else if (op == "<=")
        bounds.restrict_upper(value, true);
    else if (op == ">")
        bounds.restrict_lower(value, false);
    else if (op == ">=")
        bounds.restrict_lower(value, true);
    else if (op == "^@")
        bounds.restrict_prefix(value);
}

}  // namespace

// Each qual either becomes a Test, possibly narrowing bounds or keys on the way, or is skipped. A
// skipped qual only clears exact.
ScanPlan plan_scan(const std::vector<Qual>& quals, const CompareRules& rules) {
    using Field = ScanPlan::Test::Field;
    ScanPlan plan;
    for (const Qual& qual : quals) {
        // Only the server's own operators are known by their names, and only
        // a known operand says which rows the condition keeps.
        if (!qual.builtin_operator || qual.operand_unknown) {
            plan.exact = false;
            continue;
        }
        // A column other than these three leaves field empty, which makes typed false below.
        std::optional<Field> field;
        if (qual.field == "key")
            field = Field::kKey;
        else if (qual.field == "size")
            field = Field::kSize;
        else if (qual.field == "last_modified")
            field = Field::kModified;
        // A scalar operand is handled as a one-element list, so the type checks and the tests
        // below treat both forms alike.
        std::vector<Cell> values;
        if (const Cell* cell = qual.value.cell())
            values.push_back(*cell);
        else
            values = *qual.value.array();
        // An empty array operand is never typed, so such a qual is always skipped.
        bool typed = field.has_value() && !(qual.value.is_array() && values.empty());
        // Every element must hold the field's payload: a string for key, an int16, int32 or int64
        // for size, and a Timestamptz for last_modified. One mismatched element makes the whole
        // qual untyped.
        for (const Cell& value : values) {
            if (!field) break;
            if (*field == Field::kKey)
                typed = typed && value.get_if<std::string>() != nullptr;
            else if (*field == Field::kSize)
                typed = typed && integer_of(value).has_value();
            else
                typed = typed && value.get_if<cell::Timestamptz>() != nullptr;
        }
        std::string op = qual.operator_name;
        if (typed && *field == Field::kKey && op == "~~" && !qual.value.is_array()) {
            // LIKE: the literal prefix bounds the walk; a pattern that is only
            // a prefix and '%' is decided here.
            if (!rules.deterministic) {
                plan.exact = false;
                continue;
            }
            const LikePrefix like = like_prefix(*values.front().get_if<std::string>());
            // Every match starts with the literal prefix, so the bounds narrow even when the rest
            // of the pattern cannot be decided here. Example: "logs/%.txt" narrows the walk to
            // "logs/" but leaves the plan inexact. A pattern that starts with a wildcard adds no
            // bound.
            if (!like.prefix.empty()) plan.bounds.restrict_prefix(like.prefix);
            if (!like.prefix_only) {
                plan.exact = false;
                continue;
            }
            // "ab%" is rewritten as starts-with "ab" and continues down the ordinary path as a
            // "^@" test.
            op = "^@";
            values = {Cell(like.prefix)};
        }
        const bool known_op = is_comparison(op) || (op == "^@" && !qual.value.is_array());
        bool usable = typed && known_op;
        // Key tests need deterministic text comparison. The ordering operators also need
        // byte-order comparison, since bounds and tests compare bytes. Size and time tests do not
        // depend on these rules.
        if (usable && *field == Field::kKey) {
            const bool ordering = op != "=" && op != "<>" && op != "^@";
            usable = rules.deterministic && (!ordering || rules.byte_order);
        }
        if (!usable) {
            plan.exact = false;
            continue;
        }
        // A scalar is an ANY over one value. An array uses ANY when use_or is set and ALL
        // otherwise.
        const bool any = !qual.value.is_array() || qual.use_or;
        if (*field == Field::kKey) {
            // Equality with any of a set of keys makes the allowed key list. A later such qual
            // intersects with the earlier one, and both are sorted first because
            // std::set_intersection requires sorted input. Example: {a,b,c} then {c,b,d} gives
            // {b,c}.
            if (op == "=" && any) {
                std::vector<std::string> keys;
                keys.reserve(values.size());
                for (const Cell& value : values) keys.push_back(*value.get_if<std::string>());
                if (plan.keys) {
                    std::sort(keys.begin(), keys.end());
                    std::vector<std::string> both;
                    std::sort(plan.keys->begin(), plan.keys->end());
                    std::set_intersection(plan.keys->begin(), plan.keys->end(), keys.begin(), keys.end(),
                                          std::back_inserter(both));
                    plan.keys = std::move(both);
                } else {
                    plan.keys = std::move(keys);
                }
            } else if (!qual.value.is_array()) {
                bound_key(plan.bounds, op, *values.front().get_if<std::string>());
            }
        }
        // Each usable qual is also kept as a test, even when keys or bounds already express it, so
        // passes alone can decide every entry.
        plan.tests.push_back(ScanPlan::Test{*field, std::move(op), std::move(values), any});
    }
    return plan;
}

bool passes(const ScanPlan& plan, const ObjectEntry& entry) {
    for (const ScanPlan::Test& test : plan.tests) {
        // ANY starts false and ALL starts true, and each stops at the first value that settles it.
        // Example: for size > ANY {10, 100}, a size of 50 passes on the first value.
        bool result = !test.any;
        for (const Cell& value : test.values) {
            const bool one = test_value(test, entry, value);
            if (test.any && one) {
                result = true;
                break;
            }
            if (!test.any && !one) {
                result = false;
                break;
            }
        }
        if (!result) return false;
    }
    return true;
}

}  // namespace ostrel::objects
