// Conversion of server values into cells: one datum with its null flag and
// type, including the array, text, numeric and jsonb rules; then a slot's
// values as a row.
#include "fdw_adapter/datum.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/text_form.hpp"
#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/text.hpp"
#include "fdw_adapter/pg/varlena.hpp"
#include "fdw_adapter/slot_access.hpp"

extern "C" {
#include "access/tupdesc.h"
#include "catalog/pg_type.h"
#include "executor/tuptable.h"
#include "mb/pg_wchar.h"
#include "utils/array.h"
#include "utils/date.h"
#include "utils/fmgrprotos.h"
#include "utils/lsyscache.h"
#include "utils/timestamp.h"
#include "utils/uuid.h"
}

namespace ostrel {

namespace {

int database_encoding() {
    // Fixed for the life of a backend once it is connected to a database.
    // GetDatabaseEncoding only reads a variable.
    static int encoding = -1;
    if (encoding < 0) encoding = GetDatabaseEncoding();
    return encoding;
}

// Checks text in the server encoding against the rule for reading it as
// UTF-8: used as it stands in a UTF-8 database, valid UTF-8 in SQL_ASCII,
// plain ASCII in any other encoding (where other bytes would be misread).
void check_server_text(std::string_view bytes, const char* what) {
    const int encoding = database_encoding();
    if (encoding == PG_SQL_ASCII) {
        if (!is_valid_utf8(bytes)) throw InternalFailure(std::string(what) + " is not a valid UTF-8 string");
    } else if (encoding != PG_UTF8) {
        for (unsigned char c : bytes)
            if (c >= 0x80)
                throw InternalFailure(std::string(what) +
                                      " is not plain ASCII in a database whose encoding is not UTF-8");
    }
}

// Sets `text` to the bytes of a string value under the server-encoding rule.
void assign_text_from_datum(std::string& text, Datum value) {
    const pg::Detoasted unpacked = pg::Detoasted::packed(value);
    const std::string_view bytes = unpacked.payload();
    check_server_text(bytes, "text value");
    text.assign(bytes);
}

std::string text_from_datum(Datum value) {
    std::string text;
    assign_text_from_datum(text, value);
    return text;
}

// The whole value with its four-byte header: the numeric cell keeps the
// server's own form.
cell::Numeric numeric_from_datum(Datum value) {
    const pg::Detoasted detoasted = pg::Detoasted::full(value);
    const auto* bytes = reinterpret_cast<const uint8_t*>(detoasted.get());
    return cell::Numeric{std::vector<uint8_t>(bytes, bytes + VARSIZE(detoasted.get()))};
}

cell::Json json_from_datum(Datum value) {
    const pg::Detoasted unpacked = pg::Detoasted::packed(value);
    const Datum packed = PointerGetDatum(unpacked.get());
    const pg::Chunk<char> text(
        pg::guarded([packed] { return DatumGetCString(DirectFunctionCall1(jsonb_out, packed)); }));
    // jsonb_out writes the server encoding: the text rule applies as for text.
    check_server_text(text.get(), "jsonb value");
    // The text is valid JSON, but a number may be beyond what a double holds.
    try {
        return cell::Json{nlohmann::json::parse(text.get())};
    } catch (const nlohmann::json::out_of_range&) {
        throw InternalFailure("jsonb value holds a number beyond the range of a double");
    }
}

cell::Timestamptz timestamptz_from_datum(Datum value) {
    const int64 micros = DatumGetTimestampTz(value);
    if (!TIMESTAMP_NOT_FINITE(micros) && !IS_VALID_TIMESTAMP(micros))
        throw InternalFailure("timestamptz value " + std::to_string(micros) + " is out of range");
    return cell::Timestamptz{micros};
}

template <typename T, typename Convert>
std::vector<std::optional<T>> array_from_datum(Datum value, Oid elem_type, Convert convert) {
    const ArrayElements elements = deconstruct_array_elements(value, elem_type);
    std::vector<std::optional<T>> result;
    result.reserve(elements.count);
    for (int i = 0; i < elements.count; ++i) {
        if (elements.nulls[i])
            result.emplace_back(std::nullopt);
        else
            result.emplace_back(convert(elements.values[i]));
    }
    return result;
}

// ---------------------------------------------------------------------------
// The server types the adapter reads values of, one row each.

// How a non-null value of a type becomes a cell; `element` is the row's
// element type (array types only).
using ToCell = Cell (*)(Datum value, Oid element);

template <typename T, T (*Read)(Datum)>
Cell array_cell(Datum value, Oid element) {
    return Cell(array_from_datum<T>(value, element, Read));
}

Cell interval_cell(Datum value, Oid /*element*/) {
    const Interval* interval = DatumGetIntervalP(value);
    return Cell(cell::Interval{interval->time, interval->day, interval->month});
}

Cell uuid_cell(Datum value, Oid /*element*/) {
    cell::Uuid uuid;
    std::memcpy(uuid.bytes.data(), DatumGetUUIDP(value)->data, uuid.bytes.size());
    return Cell(uuid);
}

// A type's storage as an array element: length, by-value flag, alignment.
struct ElementLayout {
    int16 len;
    bool byval;
    char align;
};

struct ServerType {
    Oid oid;
    // An array type's element type (a row of its own, with a layout), else
    // InvalidOid.
    Oid element;
    // For the types that some array row has as its element, their storage
    // as one; fixed for built-in types, so no catalog lookup is needed.
    std::optional<ElementLayout> layout;
    // Null for a type without a cell form: an array type read only as the
    // constant of a condition (`= ANY (...)`), element by element.
    ToCell to_cell;
};

constexpr std::optional<ElementLayout> kNotElement = std::nullopt;

// Sorted by OID (checked below). The conversions each keep a value's
// meaning: varchar converts as text (its length limit is checked on input),
// numeric keeps the server's own form, text and jsonb follow the
// server-encoding rule, a timestamptz must be in range.
constexpr ServerType kServerTypes[] = {
    {BOOLOID, InvalidOid, ElementLayout{1, true, TYPALIGN_CHAR}, [](Datum v, Oid) { return Cell(DatumGetBool(v)); }},
    {BYTEAOID, InvalidOid, kNotElement, [](Datum v, Oid) { return Cell(cell::Bytea{DatumGetPointer(v)}); }},
    {CHAROID, InvalidOid, ElementLayout{1, true, TYPALIGN_CHAR},
     [](Datum v, Oid) { return Cell(static_cast<int8_t>(DatumGetChar(v))); }},
    {INT8OID, InvalidOid, ElementLayout{8, FLOAT8PASSBYVAL, TYPALIGN_DOUBLE},
     [](Datum v, Oid) { return Cell(static_cast<int64_t>(DatumGetInt64(v))); }},
    {INT2OID, InvalidOid, ElementLayout{2, true, TYPALIGN_SHORT},
     [](Datum v, Oid) { return Cell(static_cast<int16_t>(DatumGetInt16(v))); }},
    {INT4OID, InvalidOid, ElementLayout{4, true, TYPALIGN_INT},
     [](Datum v, Oid) { return Cell(static_cast<int32_t>(DatumGetInt32(v))); }},
    {TEXTOID, InvalidOid, ElementLayout{-1, false, TYPALIGN_INT},
     [](Datum v, Oid) { return Cell(text_from_datum(v)); }},
    {FLOAT4OID, InvalidOid, ElementLayout{4, true, TYPALIGN_INT}, [](Datum v, Oid) { return Cell(DatumGetFloat4(v)); }},
    {FLOAT8OID, InvalidOid, ElementLayout{8, FLOAT8PASSBYVAL, TYPALIGN_DOUBLE},
     [](Datum v, Oid) { return Cell(DatumGetFloat8(v)); }},
    {BOOLARRAYOID, BOOLOID, kNotElement, array_cell<bool, DatumGetBool>},
    {CHARARRAYOID, CHAROID, kNotElement, nullptr},
    {INT2ARRAYOID, INT2OID, kNotElement, array_cell<int16_t, DatumGetInt16>},
    {INT4ARRAYOID, INT4OID, kNotElement, array_cell<int32_t, DatumGetInt32>},
    {TEXTARRAYOID, TEXTOID, kNotElement, array_cell<std::string, text_from_datum>},
    {INT8ARRAYOID, INT8OID, kNotElement, array_cell<int64_t, DatumGetInt64>},
    {FLOAT4ARRAYOID, FLOAT4OID, kNotElement, array_cell<float, DatumGetFloat4>},
    {FLOAT8ARRAYOID, FLOAT8OID, kNotElement, array_cell<double, DatumGetFloat8>},
    {VARCHAROID, InvalidOid, kNotElement, [](Datum v, Oid) { return Cell(text_from_datum(v)); }},
    {DATEOID, InvalidOid, ElementLayout{4, true, TYPALIGN_INT},
     [](Datum v, Oid) { return Cell(cell::Date{DatumGetDateADT(v)}); }},
    {TIMESTAMPOID, InvalidOid, ElementLayout{8, FLOAT8PASSBYVAL, TYPALIGN_DOUBLE},
     [](Datum v, Oid) { return Cell(cell::Timestamp{DatumGetTimestamp(v)}); }},
    {TIMESTAMPARRAYOID, TIMESTAMPOID, kNotElement, nullptr},
    {DATEARRAYOID, DATEOID, kNotElement, nullptr},
    {TIMESTAMPTZOID, InvalidOid, kNotElement, [](Datum v, Oid) { return Cell(timestamptz_from_datum(v)); }},
    {INTERVALOID, InvalidOid, kNotElement, interval_cell},
    {NUMERICOID, InvalidOid, kNotElement, [](Datum v, Oid) { return Cell(numeric_from_datum(v)); }},
    {UUIDOID, InvalidOid, kNotElement, uuid_cell},
    {JSONBOID, InvalidOid, ElementLayout{-1, false, TYPALIGN_INT},
     [](Datum v, Oid) { return Cell(json_from_datum(v)); }},
    {JSONBARRAYOID, JSONBOID, kNotElement, nullptr},
};

constexpr const ServerType* find_in_table(Oid oid) {
    for (const ServerType& type : kServerTypes)
        if (type.oid == oid) return &type;
    return nullptr;
}

// Sorted by OID, so that a look-up is a binary search; every array row's
// element has a row with a layout.
constexpr bool table_is_consistent() {
    const std::size_t count = sizeof(kServerTypes) / sizeof(kServerTypes[0]);
    for (std::size_t i = 1; i < count; ++i)
        if (kServerTypes[i - 1].oid >= kServerTypes[i].oid) return false;
    for (const ServerType& type : kServerTypes) {
        if (type.element == InvalidOid) continue;
        const ServerType* element = find_in_table(type.element);
        if (element == nullptr || !element->layout) return false;
    }
    return true;
}
static_assert(table_is_consistent(), "kServerTypes: rows sorted by OID, and each array's element a row with a layout");

// The row of `oid`, or null.
const ServerType* server_type(Oid oid) {
    const auto* end = std::end(kServerTypes);
    const auto* found = std::lower_bound(std::begin(kServerTypes), end, oid,
                                         [](const ServerType& type, Oid key) { return type.oid < key; });
    return found != end && found->oid == oid ? found : nullptr;
}

}  // namespace

ArrayElements deconstruct_array_elements(Datum array, Oid elem_type) {
    const ServerType* type = server_type(elem_type);
    if (type == nullptr || !type->layout)
        throw InternalFailure("unsupported array element type " + std::to_string(elem_type));
    const ElementLayout layout = *type->layout;
    ArrayType* detoasted = pg::guarded([array] { return DatumGetArrayTypeP(array); });
    Datum* values = nullptr;
    bool* nulls = nullptr;
    int count = 0;
    pg::guarded(deconstruct_array, detoasted, elem_type, static_cast<int>(layout.len), layout.byval, layout.align,
                &values, &nulls, &count);
    ArrayElements elements;
    elements.values.reset(values);
    elements.nulls.reset(nulls);
    elements.count = count;
    return elements;
}

bool has_cell_form(Oid type_oid) {
    const ServerType* type = server_type(type_oid);
    return type != nullptr && type->to_cell != nullptr;
}

Oid array_element_type(Oid array_type) {
    const ServerType* type = server_type(array_type);
    return type != nullptr ? type->element : InvalidOid;
}

Oid cell_type_of(Oid type_oid) {
    if (has_cell_form(type_oid)) return type_oid;
    return pg::guarded(getBaseType, type_oid);
}

std::optional<Cell> cell_from_datum(Datum value, bool is_null, Oid type_oid) {
    const ServerType* type = server_type(type_oid);
    if (type == nullptr || type->to_cell == nullptr || is_null) return std::nullopt;
    return type->to_cell(value, type->element);
}

void assign_cell_from_datum(std::optional<Cell>& cell, Datum value, bool is_null, Oid type_oid) {
    if ((type_oid == TEXTOID || type_oid == VARCHAROID) && !is_null && cell) {
        if (auto* text = std::get_if<std::string>(&cell->payload())) {
            assign_text_from_datum(*text, value);
            return;
        }
    }
    cell = cell_from_datum(value, is_null, type_oid);
}

// ---------------------------------------------------------------------------
// A slot's values as a row.

namespace {

// Deforms every attribute of the slot once; missing attributes get their
// stored default. No server call when the slot has them all already.
void deform_all(TupleTableSlot* slot) {
    const int natts = slot->tts_tupleDescriptor->natts;
    deform_slot(slot, natts);
}

}  // namespace

void SlotRowConverter::prepare(TupleDesc desc) {
    desc_ = nullptr;
    attributes_.clear();
    row_.clear();
    for (int i = 0; i < desc->natts; ++i) {
        const FormData_pg_attribute& attribute = *TupleDescAttr(desc, i);
        if (attribute.attisdropped) continue;
        row_.cols.push_back(pg::attribute_name(attribute));
        attributes_.push_back({i, attribute.atttypid});
    }
    row_.cells.resize(row_.cols.size());
    desc_ = desc;
    natts_ = desc->natts;
}

const Row& SlotRowConverter::convert(TupleTableSlot* slot) {
    TupleDesc desc = slot->tts_tupleDescriptor;
    if (desc != desc_ || desc->natts != natts_) prepare(desc);
    deform_all(slot);
    const Datum* values = slot->tts_values;
    const bool* nulls = slot->tts_isnull;
    for (std::size_t i = 0; i < attributes_.size(); ++i) {
        const Attribute& attribute = attributes_[i];
        assign_cell_from_datum(row_.cells[i], values[attribute.index], nulls[attribute.index], attribute.type_oid);
    }
    return row_;
}

}  // namespace ostrel
