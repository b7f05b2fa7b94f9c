// When two records are equal (field by field; a Bytea cell by its pointer, not
// by the bytes behind it), and the name of each Cell alternative as the text
// forms write it.
#include "core/records.hpp"

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel {

namespace cell {

// These per-payload equalities are the ones the variant's operator== calls when both cells hold
// the same alternative.
bool operator==(const Date& a, const Date& b) { return a.days == b.days; }
bool operator==(const Timestamp& a, const Timestamp& b) { return a.micros == b.micros; }
bool operator==(const Timestamptz& a, const Timestamptz& b) { return a.micros == b.micros; }
// Equality is by field, not by duration. Example: {time 0, day 1} and {time 86400000000, day 0}
// are unequal.
bool operator==(const Interval& a, const Interval& b) {
    return a.time == b.time && a.day == b.day && a.month == b.month;
}
// The whole varlena copy is compared byte for byte, header included.
bool operator==(const Numeric& a, const Numeric& b) { return a.bytes == b.bytes; }
// The document is moved into a shared const object, so copies of this Json share one parsed
// document.
Json::Json(nlohmann::json document) : document_(std::make_shared<const nlohmann::json>(std::move(document))) {}

const nlohmann::json& Json::value() const {
    // A default-constructed Json holds no pointer, and this static null document stands for it.
    static const nlohmann::json null_document;
    return document_ ? *document_ : null_document;
}

// nlohmann::json's own equality, walked with an explicit stack: numbers of
// different kinds compare by value, objects member by member in key order,
// arrays element by element.
bool operator==(const Json& a, const Json& b) {
    // Both sides sharing one document, or both being empty, are equal without a walk.
    if (a.document_ == b.document_) return true;
    using Document = nlohmann::json;
    // Each popped pair either pushes its children or is compared as scalars, so nesting depth
    // grows this vector instead of the call stack.
    std::vector<std::pair<const Document*, const Document*>> pending{{&a.value(), &b.value()}};
    while (!pending.empty()) {
        const auto [left, right] = pending.back();
        pending.pop_back();
        if (left->is_array() && right->is_array()) {
            const auto& left_items = left->get_ref<const Document::array_t&>();
            const auto& right_items = right->get_ref<const Document::array_t&>();
            if (left_items.size() != right_items.size()) return false;
            for (std::size_t i = 0; i < left_items.size(); ++i) pending.emplace_back(&left_items[i], &right_items[i]);
        } else if (left->is_object() && right->is_object()) {
            // Both maps iterate in byte order of their keys, so walking them in step pairs members
            // by rank. With equal sizes, a key mismatch at any rank means the member sets differ.
            const auto& left_members = left->get_ref<const Document::object_t&>();
            const auto& right_members = right->get_ref<const Document::object_t&>();
            if (left_members.size() != right_members.size()) return false;
            for (auto l = left_members.begin(), r = right_members.begin(); l != left_members.end(); ++l, ++r) {
                if (l->first != r->first) return false;
                pending.emplace_back(&l->second, &r->second);
            }
        } else if (left->is_structured() || right->is_structured()) {
            return false;
        } else if (*left != *right) {
            return false;
        }
    }
    return true;
}
// Equality is pointer identity: two datums with the same bytes at different addresses are unequal.
bool operator==(const Bytea& a, const Bytea& b) { return a.ptr == b.ptr; }
bool operator==(const Uuid& a, const Uuid& b) { return a.bytes == b.bytes; }

}  // namespace cell

// The names match the enumerators, and an empty name is returned only for a value outside them.
std::string_view cell_kind_name(Cell::Kind kind) noexcept {
    switch (kind) {
        case Cell::Kind::Bool: return "Bool";
        case Cell::Kind::I8: return "I8";
        case Cell::Kind::I16: return "I16";
        case Cell::Kind::F32: return "F32";
        case Cell::Kind::I32: return "I32";
        case Cell::Kind::F64: return "F64";
        case Cell::Kind::I64: return "I64";
        case Cell::Kind::Numeric: return "Numeric";
        case Cell::Kind::String: return "String";
        case Cell::Kind::Date: return "Date";
        case Cell::Kind::Timestamp: return "Timestamp";
        case Cell::Kind::Timestamptz: return "Timestamptz";
        case Cell::Kind::Interval: return "Interval";
        case Cell::Kind::Json: return "Json";
        case Cell::Kind::Bytea: return "Bytea";
        case Cell::Kind::Uuid: return "Uuid";
        case Cell::Kind::BoolArray: return "BoolArray";
        case Cell::Kind::I16Array: return "I16Array";
        case Cell::Kind::I32Array: return "I32Array";
        case Cell::Kind::I64Array: return "I64Array";
        case Cell::Kind::F32Array: return "F32Array";
        case Cell::Kind::F64Array: return "F64Array";
        case Cell::Kind::StringArray: return "StringArray";
    }
    return "";
}

bool operator==(const Column& a, const Column& b) {
    return a.name == b.name && a.num == b.num && a.type_oid == b.type_oid;
}
// Variant equality means a scalar cell never equals a one-element array that holds the same cell.
bool operator==(const Value& a, const Value& b) { return a.content == b.content; }
bool operator==(const Param& a, const Param& b) { return a.id == b.id && a.type_oid == b.type_oid; }
// The two flags left out of the text form still count here, so quals differing only in
// operand_unknown or builtin_operator are unequal.
bool operator==(const Qual& a, const Qual& b) {
    return a.field == b.field && a.operator_name == b.operator_name && a.value == b.value && a.use_or == b.use_or &&
           a.param == b.param && a.operand_unknown == b.operand_unknown && a.builtin_operator == b.builtin_operator;
}
bool operator==(const Sort& a, const Sort& b) {
    // collate is compared as an optional, so an absent collation differs from any present one.
    return a.field == b.field && a.field_no == b.field_no && a.reversed == b.reversed &&
           a.nulls_first == b.nulls_first && a.collate == b.collate;
}
bool operator==(const Limit& a, const Limit& b) { return a.count == b.count && a.offset == b.offset; }

}  // namespace ostrel
