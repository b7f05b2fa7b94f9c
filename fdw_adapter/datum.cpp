// Conversion of server values into cells: one datum with its null flag and
// type, including the array, text, numeric and jsonb rules; then a slot's
// values as a row.
#include "datum.hpp"

#include <cstring>

#include "core/text_form.hpp"
#include "pg/text.hpp"
#include "pg/varlena.hpp"
#include "slot_access.hpp"

namespace ostrel {

namespace {

struct ElementLayout {
    int16 len;
    bool byval;
    char align;
};

// Storage layout of the element types the adapter converts, as the catalog
// has them (fixed for built-in types, so no catalog lookup is needed).
ElementLayout element_layout(Oid elem_type) {
    switch (elem_type) {
        case BOOLOID: return {1, true, TYPALIGN_CHAR};
        case CHAROID: return {1, true, TYPALIGN_CHAR};
        case INT2OID: return {2, true, TYPALIGN_SHORT};
        case INT4OID: return {4, true, TYPALIGN_INT};
        case FLOAT4OID: return {4, true, TYPALIGN_INT};
        case DATEOID: return {4, true, TYPALIGN_INT};
        case INT8OID: return {8, FLOAT8PASSBYVAL, TYPALIGN_DOUBLE};
        case FLOAT8OID: return {8, FLOAT8PASSBYVAL, TYPALIGN_DOUBLE};
        case TIMESTAMPOID: return {8, FLOAT8PASSBYVAL, TYPALIGN_DOUBLE};
        case TEXTOID: return {-1, false, TYPALIGN_INT};
        case JSONBOID: return {-1, false, TYPALIGN_INT};
        default: throw InternalFailure("unsupported array element type " + std::to_string(elem_type));
    }
}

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

}  // namespace

ArrayElements deconstruct_array_elements(Datum array, Oid elem_type) {
    const ElementLayout layout = element_layout(elem_type);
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
    switch (type_oid) {
        case BOOLOID:
        case BYTEAOID:
        case CHAROID:
        case INT8OID:
        case INT2OID:
        case INT4OID:
        case TEXTOID:
        case VARCHAROID:
        case FLOAT4OID:
        case FLOAT8OID:
        case BOOLARRAYOID:
        case INT2ARRAYOID:
        case INT4ARRAYOID:
        case TEXTARRAYOID:
        case INT8ARRAYOID:
        case FLOAT4ARRAYOID:
        case FLOAT8ARRAYOID:
        case DATEOID:
        case TIMESTAMPOID:
        case TIMESTAMPTZOID:
        case INTERVALOID:
        case NUMERICOID:
        case UUIDOID:
        case JSONBOID: return true;
        default: return false;
    }
}

Oid cell_type_of(Oid type_oid) {
    if (has_cell_form(type_oid)) return type_oid;
    return pg::guarded(getBaseType, type_oid);
}

std::optional<Cell> cell_from_datum(Datum value, bool is_null, Oid type_oid) {
    if (!has_cell_form(type_oid) || is_null) return std::nullopt;
    switch (type_oid) {
        case BOOLOID: return std::make_optional<Cell>(DatumGetBool(value));
        case BYTEAOID: return std::make_optional<Cell>(cell::Bytea{DatumGetPointer(value)});
        case CHAROID: return std::make_optional<Cell>(static_cast<int8_t>(DatumGetChar(value)));
        case INT8OID: return std::make_optional<Cell>(static_cast<int64_t>(DatumGetInt64(value)));
        case INT2OID: return std::make_optional<Cell>(static_cast<int16_t>(DatumGetInt16(value)));
        case INT4OID: return std::make_optional<Cell>(static_cast<int32_t>(DatumGetInt32(value)));
        // varchar is stored as text is (its length limit is checked on input).
        case TEXTOID:
        case VARCHAROID: return std::make_optional<Cell>(text_from_datum(value));
        case FLOAT4OID: return std::make_optional<Cell>(DatumGetFloat4(value));
        case FLOAT8OID: return std::make_optional<Cell>(DatumGetFloat8(value));
        case BOOLARRAYOID:
            return std::make_optional<Cell>(
                array_from_datum<bool>(value, BOOLOID, [](Datum d) { return DatumGetBool(d); }));
        case INT2ARRAYOID:
            return std::make_optional<Cell>(
                array_from_datum<int16_t>(value, INT2OID, [](Datum d) { return DatumGetInt16(d); }));
        case INT4ARRAYOID:
            return std::make_optional<Cell>(
                array_from_datum<int32_t>(value, INT4OID, [](Datum d) { return DatumGetInt32(d); }));
        case TEXTARRAYOID:
            return std::make_optional<Cell>(array_from_datum<std::string>(value, TEXTOID, text_from_datum));
        case INT8ARRAYOID:
            return std::make_optional<Cell>(array_from_datum<int64_t>(
                value, INT8OID, [](Datum d) { return static_cast<int64_t>(DatumGetInt64(d)); }));
        case FLOAT4ARRAYOID:
            return std::make_optional<Cell>(
                array_from_datum<float>(value, FLOAT4OID, [](Datum d) { return DatumGetFloat4(d); }));
        case FLOAT8ARRAYOID:
            return std::make_optional<Cell>(
                array_from_datum<double>(value, FLOAT8OID, [](Datum d) { return DatumGetFloat8(d); }));
        case DATEOID: return std::make_optional<Cell>(cell::Date{DatumGetDateADT(value)});
        case TIMESTAMPOID: return std::make_optional<Cell>(cell::Timestamp{DatumGetTimestamp(value)});
        case TIMESTAMPTZOID: return std::make_optional<Cell>(timestamptz_from_datum(value));
        case INTERVALOID: {
            const Interval* interval = DatumGetIntervalP(value);
            return std::make_optional<Cell>(cell::Interval{interval->time, interval->day, interval->month});
        }
        case NUMERICOID: return std::make_optional<Cell>(numeric_from_datum(value));
        case UUIDOID: {
            cell::Uuid uuid;
            std::memcpy(uuid.bytes.data(), DatumGetUUIDP(value)->data, uuid.bytes.size());
            return std::make_optional<Cell>(uuid);
        }
        case JSONBOID: return std::make_optional<Cell>(json_from_datum(value));
    }
    return std::nullopt;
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
