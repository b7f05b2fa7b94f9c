// The leaf rules of the text forms (quoting, floats, integers, addresses,
// JSON), the form of each record, and the UTF-8 checks, which decode and
// replace ill-formed bytes exactly as the quoting of strings does.
#include "core/text_form.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel {

namespace {

// Appends a record "Name { a: 1, b: 2 }" field by field.
class RecordWriter {
public:
    RecordWriter(std::string& out, std::string_view name) : out_(out) { out_.append(name).append(" { "); }
    template <typename T>
    RecordWriter& field(std::string_view name, const T& value) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_.append(name).append(": ");
        append_text(out_, value);
        return *this;
    }
    void finish() { out_ += " }"; }

private:
    std::string& out_;
    bool first_ = true;
};

// Appends a wrapper "Name(item)".
template <typename T>
void append_wrapper(std::string& out, std::string_view name, const T& item) {
    out.append(name) += '(';
    append_text(out, item);
    out += ')';
}

template <typename T>
void append_integer(std::string& out, T value, int base = 10) {
    char buffer[std::numeric_limits<T>::digits + 2];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, base);
    out.append(buffer, result.ptr);
}

// Byte lists are written as unsigned decimal numbers.
void append_byte_list(std::string& out, const std::uint8_t* bytes, std::size_t size) {
    out += '[';
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) out += ", ";
        append_integer(out, bytes[i]);
    }
    out += ']';
}

// Lays out a finite float from its shortest round-trip digits. to_chars in
// scientific form without a precision yields exactly those digits, at the
// value's own width; the exponent then decides the layout. Deciding on the
// decimal exponent of the shortest digits is the same as comparing the
// magnitude with 1e16 and 1e-4 at the value's own width, since rounding to
// the nearest value is monotonic.
template <typename F>
void append_float(std::string& out, F value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* p = buffer;
    const char* end = result.ptr;

    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    std::size_t digit_count = 0;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.') digits[digit_count++] = *p;
    ++p;  // 'e'
    if (p != end && *p == '+') ++p;
    int exponent = 0;
    std::from_chars(p, end, exponent);  // leaves 0 when there are no digits

    const bool is_zero = digit_count == 1 && digits[0] == '0';
    if (exponent >= 16 || (!is_zero && exponent < -4)) {
        // The shortest form has at least one digit before the exponent.
        out += digits[0];  // NOLINT(clang-analyzer-core.CallAndMessage)
        if (digit_count > 1) {
            out += '.';
            out.append(digits + 1, digit_count - 1);
        }
        out += 'e';
        append_integer(out, exponent);
    } else if (exponent >= 0) {
        const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digit_count <= integer_digits) {
            out.append(digits, digit_count);
            out.append(integer_digits - digit_count, '0');
            out += ".0";
        } else {
            out.append(digits, integer_digits);
            out += '.';
            out.append(digits + integer_digits, digit_count - integer_digits);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, digit_count);
    }
}

// What an ill-formed UTF-8 sequence is written as: U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether a code point is written as it is inside a quoted string; see the
// header for why these categories.
bool is_printable(UChar32 c) {
    if (c == ' ') return true;
    constexpr std::uint32_t kNotPrintable =
        U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK | U_GC_Z_MASK | U_GC_M_MASK;
    return (U_MASK(u_charType(c)) & kNotPrintable) == 0;
}

void append_code_point_escape(std::string& out, std::uint32_t c) {
    out += "\\u{";
    append_integer(out, c, 16);
    out += '}';
}

void append_quoted(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    out.reserve(out.size() + length + 2);
    out += '"';
    std::size_t run_start = 0;  // start of bytes not yet copied
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t byte = s[i];
        // Printable ASCII is copied in runs.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + run_start, i - run_start);
        if (byte < 0x80) {
            switch (byte) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default: append_code_point_escape(out, byte); break;
            }
            ++i;
        } else {
            const std::size_t start = i;
            UChar32 c;
            U8_NEXT(s, i, length, c);
            if (c < 0)
                out += kReplacement;
            else if (is_printable(c))
                out.append(text.data() + start, i - start);
            else
                append_code_point_escape(out, static_cast<std::uint32_t>(c));
        }
        run_start = i;
    }
    out.append(text.data() + run_start, length - run_start);
    out += '"';
}

// Scalars of a JSON value; containers are handled by append_json_text.
void append_json_scalar(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: out += "Null"; break;
        case Type::boolean: append_wrapper(out, "Bool", value.get<bool>()); break;
        case Type::number_integer: append_wrapper(out, "Number", value.get<std::int64_t>()); break;
        case Type::number_unsigned: append_wrapper(out, "Number", value.get<std::uint64_t>()); break;
        case Type::number_float: append_wrapper(out, "Number", value.get<double>()); break;
        case Type::string: append_wrapper(out, "String", value.get_ref<const std::string&>()); break;
        default:
            // Binary and discarded values never come out of parsing a
            // document; meeting one means the cell was built wrongly.
            throw InternalFailure("JSON value of a kind that a parsed document cannot hold");
    }
}

struct CellPayloadWriter {
    std::string& out;

    template <typename T>
    void operator()(const T& scalar) {
        append_text(out, scalar);
    }
    void operator()(const cell::Numeric& numeric) {
        out += "AnyNumeric { inner: ";
        append_byte_list(out, numeric.bytes.data(), numeric.bytes.size());
        out += " }";
    }
    void operator()(const cell::Date& date) { append_wrapper(out, "Date", date.days); }
    void operator()(const cell::Timestamp& ts) { append_wrapper(out, "Timestamp", ts.micros); }
    void operator()(const cell::Timestamptz& ts) { append_wrapper(out, "TimestampWithTimeZone", ts.micros); }
    void operator()(const cell::Interval& interval) {
        RecordWriter(out, "Interval")
            .field("time", interval.time)
            .field("day", interval.day)
            .field("month", interval.month)
            .finish();
    }
    void operator()(const cell::Json& json) {
        out += "JsonB(";
        append_json_text(out, json.value());
        out += ')';
    }
    void operator()(const cell::Bytea& bytea) {
        out += "0x";
        append_integer(out, reinterpret_cast<std::uintptr_t>(bytea.ptr), 16);
    }
    void operator()(const cell::Uuid& uuid) {
        out += "Uuid(";
        append_byte_list(out, uuid.bytes.data(), uuid.bytes.size());
        out += ')';
    }
};

}  // namespace

void append_text(std::string& out, bool value) { out += value ? "true" : "false"; }
void append_text(std::string& out, float value) { append_float(out, value); }
void append_text(std::string& out, double value) { append_float(out, value); }
void append_text(std::string& out, std::int64_t value) { append_integer(out, value); }
void append_text(std::string& out, std::uint64_t value) { append_integer(out, value); }
void append_text(std::string& out, std::string_view text) { append_quoted(out, text); }
void append_text(std::string& out, const std::string& text) { append_quoted(out, text); }
void append_text(std::string& out, const char* text) { append_quoted(out, text); }

// Iterative, with an explicit stack, so that a deeply nested document cannot
// exhaust the backend's stack while it is printed.
void append_json_text(std::string& out, const nlohmann::json& root) {
    using Json = nlohmann::json;
    struct Frame {
        const Json* container;
        Json::array_t::const_iterator element;  // used for arrays
        Json::object_t::const_iterator member;  // used for objects
    };
    std::vector<Frame> stack;
    const Json* value = &root;
    for (;;) {
        // Write the start of `value`, descending into its first item if any.
        if (value->is_array()) {
            out += "Array [";
            const auto& array = value->get_ref<const Json::array_t&>();
            if (!array.empty()) {
                stack.push_back(Frame{value, array.begin(), {}});
                value = &*array.begin();
                continue;
            }
            out += ']';
        } else if (value->is_object()) {
            out += "Object {";
            const auto& object = value->get_ref<const Json::object_t&>();
            if (!object.empty()) {
                stack.push_back(Frame{value, {}, object.begin()});
                append_quoted(out, object.begin()->first);
                out += ": ";
                value = &object.begin()->second;
                continue;
            }
            out += '}';
        } else {
            append_json_scalar(out, *value);
        }
        // `value` is complete: move on to the next item of the innermost
        // container, closing containers that have none left.
        value = nullptr;
        while (!stack.empty() && value == nullptr) {
            Frame& frame = stack.back();
            if (frame.container->is_array()) {
                const auto& array = frame.container->get_ref<const Json::array_t&>();
                if (++frame.element != array.end()) {
                    out += ", ";
                    value = &*frame.element;
                } else {
                    out += ']';
                    stack.pop_back();
                }
            } else {
                const auto& object = frame.container->get_ref<const Json::object_t&>();
                if (++frame.member != object.end()) {
                    out += ", ";
                    append_quoted(out, frame.member->first);
                    out += ": ";
                    value = &frame.member->second;
                } else {
                    out += '}';
                    stack.pop_back();
                }
            }
        }
        if (value == nullptr) return;
    }
}

void append_text(std::string& out, const Cell& cell) {
    out.append(cell_kind_name(cell.kind())) += '(';
    std::visit(CellPayloadWriter{out}, cell.payload());
    out += ')';
}

void append_text(std::string& out, const Value& value) {
    if (const Cell* cell = value.cell())
        append_wrapper(out, "Cell", *cell);
    else
        append_wrapper(out, "Array", *value.array());
}

void append_text(std::string& out, const Column& column) {
    RecordWriter(out, "Column")
        .field("name", column.name)
        .field("num", column.num)
        .field("type_oid", column.type_oid)
        .finish();
}

void append_text(std::string& out, const Param& param) {
    RecordWriter(out, "Param").field("id", param.id).field("type_oid", param.type_oid).finish();
}

void append_text(std::string& out, const Qual& qual) {
    RecordWriter(out, "Qual")
        .field("field", qual.field)
        .field("operator", qual.operator_name)
        .field("value", qual.value)
        .field("use_or", qual.use_or)
        .field("param", qual.param)
        .finish();
}

void append_text(std::string& out, const Sort& sort) {
    RecordWriter(out, "Sort")
        .field("field", sort.field)
        .field("field_no", sort.field_no)
        .field("reversed", sort.reversed)
        .field("nulls_first", sort.nulls_first)
        .field("collate", sort.collate)
        .finish();
}

void append_text(std::string& out, const Limit& limit) {
    RecordWriter(out, "Limit").field("count", limit.count).field("offset", limit.offset).finish();
}

void append_text(std::string& out, const OptionsError& error) {
    append_wrapper(out, options_error_kind_name(error.kind()), error.text());
}

void append_text(std::string& out, ImportListType list_type) {
    switch (list_type) {
        case ImportListType::All: out += "All"; break;
        case ImportListType::LimitTo: out += "LimitTo"; break;
        case ImportListType::Except: out += "Except"; break;
    }
}

void append_text(std::string& out, const ForeignServerInfo& server) {
    RecordWriter(out, "ForeignServerInfo")
        .field("server_name", server.server_name)
        .field("server_type", server.server_type)
        .field("server_version", server.server_version)
        .field("options", server.options)
        .finish();
}

void append_text(std::string& out, const ImportForeignSchemaStmt& stmt) {
    RecordWriter(out, "ImportForeignSchemaStmt")
        .field("server_name", stmt.server_name)
        .field("remote_schema", stmt.remote_schema)
        .field("local_schema", stmt.local_schema)
        .field("list_type", stmt.list_type)
        .field("table_list", stmt.table_list)
        .field("options", stmt.options)
        .finish();
}

// ICU's U8_NEXT decodes one code point and, on an ill-formed sequence, stops
// after its maximal subpart and yields a negative value; the two checks below
// and the quoting of strings above rely on that to agree on what is
// ill-formed, and to replace it the same way.
bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    std::size_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {  // ASCII needs no decoding
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string make_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    std::string out;
    out.reserve(length);
    std::size_t i = 0;
    while (i < length) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += kReplacement;
        else
            out.append(bytes.data() + start, i - start);
    }
    return out;
}

}  // namespace ostrel
