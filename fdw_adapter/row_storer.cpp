// The conversion of a wrapper's rows into the scan slot's values.
#include "fdw_adapter/row_storer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "guard.hpp"
#include "pg/list.hpp"
#include "pg/text.hpp"
#include "report.hpp"

namespace ostrel {

namespace {
inline constexpr int32_t kFdwInvalidDataType = make_sqlstate("HV004");
}  // namespace

namespace {

[[noreturn]] void cannot_hold(const FormData_pg_attribute& attribute, Cell::Kind kind) {
    const char* type_name = pg::guarded(format_type_be, attribute.atttypid);
    report_error(kFdwInvalidDataType, "column \"" + pg::attribute_name(attribute) + "\" of type " +
                                          std::string(type_name) + " cannot hold the wrapper's " +
                                          std::string(cell_kind_name(kind)) + " value");
}

// Whether a varlena of `size` payload bytes is small enough to allocate.
bool allocatable(std::size_t size) { return size <= MaxAllocSize - VARHDRSZ; }

// A varlena of `size` payload bytes holding `data`, in the current memory
// context. The allocation goes without a jump target when the size is
// allowed: it can then fail only for want of memory. Otherwise, or when it
// failed, the guarded palloc raises the server's own error ("out of memory",
// "invalid memory alloc request size").
Datum varlena_datum(const char* data, std::size_t size) {
    const Size total = size + VARHDRSZ;
    void* memory = allocatable(size) ? palloc_extended(total, MCXT_ALLOC_NO_OOM) : nullptr;
    if (memory == nullptr) memory = pg::guarded(palloc, total);
    auto* value = static_cast<varlena*>(memory);
    SET_VARSIZE(value, total);
    std::memcpy(VARDATA(value), data, size);
    return PointerGetDatum(value);
}

// Whether short text is plain ASCII without a zero byte, which is valid in
// every server encoding. Longer text is left to the server's check, which
// reads it a word at a time.
bool short_plain_ascii(const std::string& text) {
    if (text.size() > 16) return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) - 1u >= 0x7fu) return false;
    return true;
}

// The check of the server encoding runs without a jump target (with
// noError it only reads the bytes); text that fails it is checked again
// under the guard, which raises the server's error for it.
Datum text_datum(const std::string& text) {
    const int size = static_cast<int>(text.size());
    if (!short_plain_ascii(text) && !pg_verifymbstr(text.data(), size, true))
        pg::guarded(pg_verifymbstr, text.data(), size, false);
    return varlena_datum(text.data(), text.size());
}

}  // namespace

// The conversion an attribute's type takes, decided once per attribute.
enum class RowStorer::Conversion : std::uint8_t { kNone, kText, kBytea, kInt8, kNumeric, kTimestamptz };

namespace {

RowStorer::Conversion conversion_for(Oid type) {
    switch (type) {
        case TEXTOID:
        case VARCHAROID: return RowStorer::Conversion::kText;
        case BYTEAOID: return RowStorer::Conversion::kBytea;
        case INT8OID: return RowStorer::Conversion::kInt8;
        case NUMERICOID: return RowStorer::Conversion::kNumeric;
        case TIMESTAMPTZOID: return RowStorer::Conversion::kTimestamptz;
        default: return RowStorer::Conversion::kNone;
    }
}

// The datum of `cell` for an attribute of the given conversion; a cell the
// type cannot hold is the HV004 error.
Datum datum_from_cell(const Cell& cell, RowStorer::Conversion conversion, const FormData_pg_attribute& attribute) {
    switch (conversion) {
        case RowStorer::Conversion::kText:
            if (const auto* text = cell.get_if<std::string>()) return text_datum(*text);
            break;
        case RowStorer::Conversion::kBytea:
            if (const auto* bytes = cell.get_if<std::string>()) return varlena_datum(bytes->data(), bytes->size());
            break;
        case RowStorer::Conversion::kInt8:
            if (const auto* number = cell.get_if<std::int64_t>()) return Int64GetDatum(*number);
            break;
        case RowStorer::Conversion::kNumeric:
            if (const auto* number = cell.get_if<std::int64_t>())
                return pg::guarded([](int64 v) { return NumericGetDatum(int64_to_numeric(v)); },
                                   static_cast<int64>(*number));
            break;
        case RowStorer::Conversion::kTimestamptz:
            if (const auto* time = cell.get_if<cell::Timestamptz>()) return TimestampTzGetDatum(time->micros);
            break;
        case RowStorer::Conversion::kNone: break;
    }
    cannot_hold(attribute, cell.kind());
}

}  // namespace

RowStorer::RowStorer(TupleDesc desc)
    : conversions_(static_cast<std::size_t>(desc->natts), Conversion::kNone),
      position_of_(static_cast<std::size_t>(desc->natts), -1) {
    for (int i = 0; i < desc->natts; ++i) {
        const FormData_pg_attribute& attribute = *TupleDescAttr(desc, i);
        if (attribute.attisdropped) continue;
        const char* name = NameStr(attribute.attname);
        attributes_.push_back(NamedAttribute{std::string(name, strnlen(name, NAMEDATALEN)), i});
        conversions_[static_cast<std::size_t>(i)] = conversion_for(attribute.atttypid);
    }
}

int RowStorer::attribute_of(const std::string& name) const {
    for (const NamedAttribute& attribute : attributes_)
        if (attribute.name == name) return attribute.index;
    return -1;
}

void RowStorer::store(const Row& row, TupleTableSlot* slot) {
    TupleDesc desc = slot->tts_tupleDescriptor;
    ensure(static_cast<std::size_t>(desc->natts) == position_of_.size(),
           "the scan slot's descriptor changed during the scan");
    // The map from attributes to row positions stays as it was when the
    // row names the same columns in the same order as the previous one.
    // (The map is marked unmade before a name changes, so a failure while
    // the names change cannot leave a stale map looking current.)
    constexpr std::size_t kUnmapped = static_cast<std::size_t>(-1);
    const std::size_t positions = row.iter().size();
    if (positions != mapped_positions_) mapped_positions_ = kUnmapped;
    for (std::size_t at = 0; at < positions; ++at) {
        const std::string& col = row.cols[at];
        if (at == by_position_.size()) {
            mapped_positions_ = kUnmapped;
            by_position_.push_back(NamedAttribute{col, attribute_of(col)});
        } else if (by_position_[at].name != col) {
            mapped_positions_ = kUnmapped;
            by_position_[at] = NamedAttribute{col, attribute_of(col)};
        }
    }
    if (mapped_positions_ == kUnmapped) {
        std::fill(position_of_.begin(), position_of_.end(), -1);
        for (std::size_t at = 0; at < positions; ++at) {
            const int attribute = by_position_[at].index;
            if (attribute >= 0 && position_of_[static_cast<std::size_t>(attribute)] < 0)
                position_of_[static_cast<std::size_t>(attribute)] = static_cast<int>(at);
        }
        mapped_positions_ = positions;
    }
    for (int i = 0; i < desc->natts; ++i) {
        slot->tts_values[i] = Datum(0);
        slot->tts_isnull[i] = true;
        const int at = position_of_[static_cast<std::size_t>(i)];
        if (at < 0) continue;
        if (const std::optional<Cell>& cell = row.cells[static_cast<std::size_t>(at)]) {
            slot->tts_values[i] =
                datum_from_cell(*cell, conversions_[static_cast<std::size_t>(i)], *TupleDescAttr(desc, i));
            slot->tts_isnull[i] = false;
        }
    }
    // Only sets the slot's flags and count of valid values: cannot raise.
    ExecStoreVirtualTuple(slot);
}

}  // namespace ostrel
