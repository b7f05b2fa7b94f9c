// Reporting helpers shared by every callback.
#include "utils.hpp"

#include "guard.hpp"

namespace ostrel {

// Only levels below ERROR return here; errors travel as exceptions through report_error instead,
// because errfinish at ERROR does not return.
void report(int elevel, int32_t sqlstate, const char* message, const char* detail,
            SourceLocation location) {
    ensure(elevel < ERROR, "report() is for levels below ERROR; raise errors with report_error");
    pg::guarded([=] {
        // errstart returns false when the level is neither logged nor sent to the client, and then
        // nothing else is built.
        if (errstart(elevel, nullptr)) {
            errcode(sqlstate);
            errmsg_internal("%s", message);
            if (detail) errdetail_internal("%s", detail);
            errfinish(location.file(), location.line, location.function);
        }
    });
}

void report_error(int32_t sqlstate, std::string message, SourceLocation location) {
    throw AdapterError(sqlstate, std::move(message), std::string(kReportDetail), location);
}

void report_warning(const std::string& message, SourceLocation location) {
    report(WARNING, sqlstate::kWarning, message.c_str(), kReportDetail, location);
}

void trace(const char* callback_name, SourceLocation location) {
    if (!message_level_is_interesting(DEBUG2)) return;
    const std::string line = std::string("---> ") + callback_name;
    report(DEBUG2, sqlstate::kSuccess, line.c_str(), nullptr, location);
}

}  // namespace ostrel

#include "datum.hpp"

namespace ostrel {

std::string attribute_name(const FormData_pg_attribute& attribute) {
    const char* name = NameStr(attribute.attname);
    // The length is bounded by NAMEDATALEN so that the read never goes past the fixed-size name
    // field.
    std::string_view bytes(name, strnlen(name, NAMEDATALEN));
    if (!is_valid_utf8(bytes)) throw InternalFailure("attribute name is not a valid UTF-8 string");
    return std::string(bytes);
}

namespace {

// Deforms every attribute of the slot once; missing attributes get their
// stored default. No server call when the slot has them all already.
void deform_all(TupleTableSlot* slot) {
    const int natts = slot->tts_tupleDescriptor->natts;
    // tts_nvalid counts the attributes already deformed, so a slot read in full before skips the
    // server call.
    if (slot->tts_nvalid < natts) pg::guarded(slot_getsomeattrs_int, slot, natts);
}

}  // namespace

// The one-slot case of the converter: its layout is prepared for this slot
// alone.
Row tuple_table_slot_to_row(TupleTableSlot* slot) {
    SlotRowConverter converter;
    return converter.convert(slot);
}

void SlotRowConverter::prepare(TupleDesc desc) {
    // The descriptor is cleared first: if attribute_name throws partway, the next convert sees a
    // mismatch and prepares again rather than using a half-built layout.
    desc_ = nullptr;
    attributes_.clear();
    row_.clear();
    for (int i = 0; i < desc->natts; ++i) {
        const FormData_pg_attribute& attribute = *TupleDescAttr(desc, i);
        if (attribute.attisdropped) continue;
        row_.cols.push_back(attribute_name(attribute));
        attributes_.push_back({i, attribute.atttypid});
    }
    // One cell per kept column, so cell i belongs to attributes_[i].
    row_.cells.resize(row_.cols.size());
    desc_ = desc;
    natts_ = desc->natts;
}

const Row& SlotRowConverter::convert(TupleTableSlot* slot) {
    TupleDesc desc = slot->tts_tupleDescriptor;
    // The attribute count is compared as well as the pointer, so a descriptor at the same address
    // with another count also prepares again.
    if (desc != desc_ || desc->natts != natts_) prepare(desc);
    deform_all(slot);
    const Datum* values = slot->tts_values;
    const bool* nulls = slot->tts_isnull;
    for (std::size_t i = 0; i < attributes_.size(); ++i) {
        const Attribute& attribute = attributes_[i];
        // index skips dropped attributes: with attributes 0, 1 (dropped) and 2, cells 0 and 1 take
        // slot positions 0 and 2.
        assign_cell_from_datum(row_.cells[i], values[attribute.index], nulls[attribute.index],
                               attribute.type_oid);
    }
    return row_;
}

}  // namespace ostrel
