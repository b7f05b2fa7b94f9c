// Slot routines mirroring the server's inline slot functions.
#include "fdw_adapter/slot_access.hpp"

#include "core/error.hpp"
#include "fdw_adapter/guard.hpp"
#include "fdw_adapter/pg/base.hpp"

extern "C" {
#include "executor/tuptable.h"
}

namespace ostrel {

void deform_slot(TupleTableSlot* slot, int attnum) {
    if (attnum <= slot->tts_nvalid) return;
    // Deforming the stored tuple of a heap, buffer or minimal tuple slot only
    // reads it and fills values in, so it needs no jump target (it runs once
    // per modified row); the other kinds of slot, and a number beyond the
    // descriptor (the server's "invalid attribute number"), go through the
    // guard.
    const TupleTableSlotOps* ops = slot->tts_ops;
    if (attnum <= slot->tts_tupleDescriptor->natts &&
        (ops == &TTSOpsHeapTuple || ops == &TTSOpsBufferHeapTuple || ops == &TTSOpsMinimalTuple))
        slot_getsomeattrs_int(slot, attnum);
    else
        pg::guarded(slot_getsomeattrs_int, slot, attnum);
}

Datum slot_getattr(TupleTableSlot* slot, int attnum, bool* is_null) {
    ensure(attnum > 0, "slot_getattr: the attribute number must be positive");
    deform_slot(slot, attnum);
    *is_null = slot->tts_isnull[attnum - 1];
    return slot->tts_values[attnum - 1];
}

void exec_clear_tuple(TupleTableSlot* slot) {
    if (slot->tts_ops->clear == nullptr) return;
    // The clear of a heap or virtual slot that owns no tuple memory only
    // resets the slot's fields, so it needs no jump target (it runs once per
    // fetched row); anything else (a tuple to free, another kind of slot)
    // goes through the guard.
    if (!TTS_SHOULDFREE(slot) && (slot->tts_ops == &TTSOpsHeapTuple || slot->tts_ops == &TTSOpsVirtual))
        slot->tts_ops->clear(slot);
    else
        pg::guarded(slot->tts_ops->clear, slot);
}

}  // namespace ostrel
