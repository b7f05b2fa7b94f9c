// The conversion of a wrapper's rows into the scan slot's values.
#include "fdw_adapter/row_storer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/report.hpp"

extern "C" {
#include "access/tupdesc.h"
#include "catalog/pg_type.h"
#include "executor/tuptable.h"
#include "mb/pg_wchar.h"
#include "utils/builtins.h"
#include "utils/numeric.h"
#include "utils/timestamp.h"
#include "varatt.h"
}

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

// The helpers below run once per cell of every row fetched, so they are
// inlined into their callers whatever their size.

// Whether a varlena of `size` payload bytes is small enough to allocate.
bool allocatable(std::size_t size) { return size <= MaxAllocSize - VARHDRSZ; }

// A varlena with room for `size` payload bytes, in the current memory
// context, its header not yet set. The allocation goes without a jump target
// when the size is allowed: it can then fail only for want of memory.
// Otherwise, or when it failed, the guarded palloc raises the server's own
// error ("out of memory", "invalid memory alloc request size").
[[gnu::always_inline]] inline varlena* allocate_varlena(std::size_t size) {
    const Size total = size + VARHDRSZ;
    void* memory = allocatable(size) ? palloc_extended(total, MCXT_ALLOC_NO_OOM) : nullptr;
    if (memory == nullptr) memory = pg::guarded(palloc, total);
    return static_cast<varlena*>(memory);
}

// Copies `size` bytes, sizeof(Word) <= size <= 2 * sizeof(Word), as two
// overlapping words from both ends.
template <typename Word>
[[gnu::always_inline]] inline void copy_both_ends(char* to, const char* from, std::size_t size) {
    Word head = 0;
    Word tail = 0;
    std::memcpy(&head, from, sizeof(Word));
    std::memcpy(&tail, from + size - sizeof(Word), sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + size - sizeof(Word), &tail, sizeof(Word));
}

// Copies `size` bytes; up to 16 without a call.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t size) {
    if (size >= 8 && size <= 16) {
        copy_both_ends<std::uint64_t>(to, from, size);
    } else if (size >= 4 && size < 8) {
        copy_both_ends<std::uint32_t>(to, from, size);
    } else if (size > 0 && size < 4) {
        to[0] = from[0];
        to[size / 2] = from[size / 2];
        to[size - 1] = from[size - 1];
    } else if (size > 16) {
        std::memcpy(to, from, size);
    }
}

// Small values of one row are cut from one allocation in the current memory
// context instead of one allocation each: a block is allocated at the row's
// first small value and forgotten when the next row begins (the block is in
// the executor's per-tuple memory, which is reset between rows). Larger
// values get their own allocation.
constexpr std::size_t kArenaBlock = 512;
constexpr std::size_t kArenaLargest = 128;

// A varlena with room for `size` payload bytes, its header not yet set.
[[gnu::always_inline]] inline varlena* arena_take(RowStorer::RowArena& arena, std::size_t size) {
    const std::size_t total = MAXALIGN(size + VARHDRSZ);
    if (total > kArenaLargest) return allocate_varlena(size);
    if (total > arena.left) {
        arena.next = reinterpret_cast<char*>(allocate_varlena(kArenaBlock - VARHDRSZ));
        arena.left = kArenaBlock;
    }
    auto* value = reinterpret_cast<varlena*>(arena.next);
    arena.next += total;
    arena.left -= total;
    return value;
}

// A varlena of `size` payload bytes holding `data`.
[[gnu::always_inline]] inline Datum varlena_datum(RowStorer::RowArena& arena, const char* data, std::size_t size) {
    varlena* value = arena_take(arena, size);
    SET_VARSIZE(value, size + VARHDRSZ);
    copy_bytes(VARDATA(value), data, size);
    return PointerGetDatum(value);
}

// Whether short text is plain ASCII without a zero byte, which is valid in
// every server encoding: each byte in 1..0x7f. Up to 16 bytes are tested
// as two words read from both ends (overlapping when shorter, padded with
// 0x01 bytes below 8), which costs no loop and no call. Longer text is left
// to the server's check, which reads it a word at a time.
[[gnu::always_inline]] inline bool short_plain_ascii(std::string_view text) {
    const std::size_t size = text.size();
    if (size > 16) return false;
    if (size == 0) return true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    std::uint64_t first = kOnes;
    std::uint64_t last = kOnes;
    if (size >= 8) {
        std::memcpy(&first, bytes, 8);
        std::memcpy(&last, bytes + size - 8, 8);
    } else if (size >= 4) {
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::memcpy(&head, bytes, 4);
        std::memcpy(&tail, bytes + size - 4, 4);
        first = (kOnes << 32) | head;
        last = (kOnes << 32) | tail;
    } else {
        first =
            (kOnes << 24) | bytes[0] | (std::uint64_t{bytes[size / 2]} << 8) | (std::uint64_t{bytes[size - 1]} << 16);
    }
    const std::uint64_t zeros = ((first - kOnes) & ~first) | ((last - kOnes) & ~last);
    return ((first | last | zeros) & kHigh) == 0;
}

// The check of the server encoding runs without a jump target (with
// noError it only reads the bytes); text that fails it is checked again
// under the guard, which raises the server's error for it.
[[gnu::always_inline]] inline void check_text(std::string_view text) {
    const int size = static_cast<int>(text.size());
    if (!short_plain_ascii(text) && !pg_verifymbstr(text.data(), size, true))
        pg::guarded(pg_verifymbstr, text.data(), size, false);
}

}  // namespace

// The conversion an attribute's type takes, decided once per attribute.
enum class RowStorer::Conversion : std::uint8_t { kNone, kText, kBytea, kInt8, kNumeric, kTimestamptz };

namespace {

using Conversion = RowStorer::Conversion;

Conversion conversion_for(Oid type) {
    switch (type) {
        case TEXTOID:
        case VARCHAROID: return Conversion::kText;
        case BYTEAOID: return Conversion::kBytea;
        case INT8OID: return Conversion::kInt8;
        case NUMERICOID: return Conversion::kNumeric;
        case TIMESTAMPTZOID: return Conversion::kTimestamptz;
        default: return Conversion::kNone;
    }
}

// The value of each cell payload a scan can store, for an attribute of the
// given conversion; none when the attribute's type cannot hold it. This is
// the one place that says which payload goes into which type.
[[gnu::always_inline]] inline std::optional<Datum> datum_of(std::string_view text, Conversion conversion,
                                                            RowStorer::RowArena& arena) {
    if (conversion == Conversion::kText) {
        check_text(text);
        return varlena_datum(arena, text.data(), text.size());
    }
    if (conversion == Conversion::kBytea) return varlena_datum(arena, text.data(), text.size());
    return std::nullopt;
}
[[gnu::always_inline]] inline std::optional<Datum> datum_of(std::int64_t number, Conversion conversion,
                                                            RowStorer::RowArena& /*arena*/) {
    if (conversion == Conversion::kInt8) return Int64GetDatum(number);
    if (conversion == Conversion::kNumeric)
        return pg::guarded([](int64 v) { return NumericGetDatum(int64_to_numeric(v)); }, static_cast<int64>(number));
    return std::nullopt;
}
[[gnu::always_inline]] inline std::optional<Datum> datum_of(cell::Timestamptz time, Conversion conversion,
                                                            RowStorer::RowArena& /*arena*/) {
    if (conversion == Conversion::kTimestamptz) return TimestampTzGetDatum(time.micros);
    return std::nullopt;
}
std::optional<Datum> datum_of(const Cell& cell, Conversion conversion, RowStorer::RowArena& arena) {
    if (const auto* text = cell.get_if<std::string>()) return datum_of(std::string_view(*text), conversion, arena);
    if (const auto* number = cell.get_if<std::int64_t>()) return datum_of(*number, conversion, arena);
    if (const auto* time = cell.get_if<cell::Timestamptz>()) return datum_of(*time, conversion, arena);
    return std::nullopt;
}

}  // namespace

RowStorer::RowStorer(TupleDesc desc, const std::vector<std::string>& columns)
    : conversions_(static_cast<std::size_t>(desc->natts), Conversion::kNone),
      position_of_(static_cast<std::size_t>(desc->natts), -1) {
    for (int i = 0; i < desc->natts; ++i) {
        const FormData_pg_attribute& attribute = *TupleDescAttr(desc, i);
        if (attribute.attisdropped) continue;
        const char* name = NameStr(attribute.attname);
        attributes_.push_back(NamedAttribute{std::string(name, strnlen(name, NAMEDATALEN)), i});
        conversions_[static_cast<std::size_t>(i)] = conversion_for(attribute.atttypid);
    }
    // A name the wrapper writes twice goes to the attribute at its first
    // position only, as the first cell of a name in a row does.
    for (const std::string& column : columns) {
        Target target{attribute_of(column), Conversion::kNone};
        for (const Target& earlier : targets_)
            if (earlier.attribute == target.attribute) target.attribute = -1;
        if (target.attribute >= 0) target.conversion = conversions_[static_cast<std::size_t>(target.attribute)];
        targets_.push_back(target);
    }
    rooms_.resize(targets_.size());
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
    arena_.left = 0;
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
            const std::optional<Datum> value = datum_of(*cell, conversions_[static_cast<std::size_t>(i)], arena_);
            if (!value) cannot_hold(*TupleDescAttr(desc, i), cell->kind());
            slot->tts_values[i] = *value;
            slot->tts_isnull[i] = false;
        }
    }
    // Only sets the slot's flags and count of valid values: cannot raise.
    ExecStoreVirtualTuple(slot);
}

void RowStorer::begin_row(TupleTableSlot* slot) {
    ensure(static_cast<std::size_t>(slot->tts_tupleDescriptor->natts) == position_of_.size(),
           "the scan slot's descriptor changed during the scan");
    slot_ = slot;
    // Only the flags: the value of a NULL attribute is never read.
    std::memset(slot->tts_isnull, true, position_of_.size() * sizeof(bool));
    // Rooms an earlier row was given and never put are in memory the
    // executor has reset since. (A room that was put is forgotten then.)
    if (open_rooms_ > 0) {
        for (Room& room : rooms_) room = Room{};
        open_rooms_ = 0;
    }
    arena_.left = 0;
    unfit_attribute_ = -1;
}

void RowStorer::end_row() {
    TupleTableSlot* slot = slot_;
    slot_ = nullptr;
    if (unfit_attribute_ >= 0) cannot_hold(*TupleDescAttr(slot->tts_tupleDescriptor, unfit_attribute_), unfit_kind_);
    // Only sets the slot's flags and count of valid values: cannot raise.
    ExecStoreVirtualTuple(slot);
}

void RowStorer::wrong_position(std::size_t position) const {
    throw InternalFailure("a wrapper wrote position " + std::to_string(position) + " of a row of " +
                          std::to_string(targets_.size()) + " columns");
}

[[gnu::always_inline]] inline void RowStorer::set(int attribute, std::optional<Datum> value, Cell::Kind kind) {
    if (!value) {
        if (unfit_attribute_ < 0 || attribute < unfit_attribute_) {
            unfit_attribute_ = attribute;
            unfit_kind_ = kind;
        }
        return;
    }
    slot_->tts_values[attribute] = *value;
    slot_->tts_isnull[attribute] = false;
}

void RowStorer::put_string(std::size_t position, std::string_view value) {
    const Target target = target_at(position);
    if (target.attribute >= 0) set(target.attribute, datum_of(value, target.conversion, arena_), Cell::Kind::String);
}

void RowStorer::put_i64(std::size_t position, std::int64_t value) {
    const Target target = target_at(position);
    if (target.attribute >= 0) set(target.attribute, datum_of(value, target.conversion, arena_), Cell::Kind::I64);
}

void RowStorer::put_timestamptz(std::size_t position, cell::Timestamptz value) {
    const Target target = target_at(position);
    if (target.attribute >= 0)
        set(target.attribute, datum_of(value, target.conversion, arena_), Cell::Kind::Timestamptz);
}

void RowStorer::put(std::size_t position, const Cell& value) {
    const Target target = target_at(position);
    if (target.attribute >= 0) set(target.attribute, datum_of(value, target.conversion, arena_), value.kind());
}

char* RowStorer::string_room(std::size_t position, std::size_t size) {
    const Target target = target_at(position);
    Room& room = rooms_[position];
    if (target.attribute < 0 || (target.conversion != Conversion::kText && target.conversion != Conversion::kBytea)) {
        // A column that takes no string (or none at all): the bytes go to
        // scratch memory, and put_string_room reports what put_string would.
        scratch_.resize(size);
        if (!room.given) ++open_rooms_;
        room = Room{true, nullptr, size};
        return scratch_.data();
    }
    if (room.value != nullptr && room.size >= size) {
        room.size = size;
        return VARDATA(room.value);
    }
    varlena* value = allocate_varlena(size);
    if (room.value != nullptr) std::memcpy(VARDATA(value), VARDATA(room.value), std::min(room.size, size));
    if (!room.given) ++open_rooms_;
    room = Room{true, value, size};
    return VARDATA(value);
}

void RowStorer::put_string_room(std::size_t position, std::size_t size) {
    const Target target = target_at(position);
    Room& room = rooms_[position];
    ensure(room.given && size <= room.size, "a wrapper put a string in place without room for it");
    varlena* value = room.value;
    room = Room{};
    --open_rooms_;
    if (value == nullptr) {
        if (target.attribute >= 0) set(target.attribute, std::nullopt, Cell::Kind::String);
        return;
    }
    SET_VARSIZE(value, size + VARHDRSZ);
    if (target.conversion == Conversion::kText) check_text(std::string_view(VARDATA(value), size));
    set(target.attribute, PointerGetDatum(value), Cell::Kind::String);
}

}  // namespace ostrel
