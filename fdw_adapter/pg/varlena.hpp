// Variable-length values (text, bytea, numeric, jsonb, arrays) in a form
// whose bytes can be read in place. Detoasting reads storage and allocates,
// so it is guarded; the copy it makes is freed with free_chunk when the
// owner goes.
#pragma once

#include <string_view>

#include "fdw_adapter/pg/memory.hpp"

extern "C" {
#include "fmgr.h"
#include "varatt.h"
}

namespace ostrel::pg {

class Detoasted {
public:
    // The value with a short header allowed: a compressed or out-of-line
    // value is detoasted (a copy in the current memory context), any other
    // one is used as it is, without a server call, as
    // pg_detoast_datum_packed decides.
    static Detoasted packed(Datum value) {
        auto* original = reinterpret_cast<struct varlena*>(DatumGetPointer(value));
        if (!VARATT_IS_COMPRESSED(original) && !VARATT_IS_EXTERNAL(original)) return Detoasted(original, original);
        return Detoasted(original, guarded(pg_detoast_datum_packed, original));
    }

    // The value with a full four-byte header (pg_detoast_datum), as types
    // that read their header fields need.
    static Detoasted full(Datum value) {
        auto* original = reinterpret_cast<struct varlena*>(DatumGetPointer(value));
        return Detoasted(original, guarded(pg_detoast_datum, original));
    }

    Detoasted(Detoasted&& other) noexcept : original_(other.original_), value_(other.value_) {
        other.value_ = other.original_;
    }
    Detoasted(const Detoasted&) = delete;
    Detoasted& operator=(const Detoasted&) = delete;
    Detoasted& operator=(Detoasted&&) = delete;
    ~Detoasted() {
        if (value_ != original_) free_chunk(value_);
    }

    struct varlena* get() const {
        return value_;
    }
    // The payload, without the header.
    std::string_view payload() const { return std::string_view(VARDATA_ANY(value_), VARSIZE_ANY_EXHDR(value_)); }

private:
    Detoasted(struct varlena* original, struct varlena* value) : original_(original), value_(value) {}

    struct varlena* original_;
    struct varlena* value_;
};

}  // namespace ostrel::pg
