// Text the server hands over (names in catalog rows, strings it allocated)
// as a std::string that holds valid UTF-8. Every such conversion in the
// adapter goes through here, naming what the text is for the error.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "core/text_form.hpp"
#include "fdw_adapter/pg/memory.hpp"

extern "C" {
#include "catalog/pg_attribute.h"
}

namespace ostrel::pg {

// The bytes as text; an InternalFailure "<what> is not a valid UTF-8 string"
// when they are not UTF-8.
// The failure carries the caller's location, as do those of the functions below.
inline std::string utf8_text(std::string_view bytes, std::string_view what,
                             SourceLocation location = SourceLocation::current()) {
    if (!is_valid_utf8(bytes)) throw InternalFailure(std::string(what) + " is not a valid UTF-8 string", location);
    return std::string(bytes);
}

// The bytes of a name field of a catalog row (at most NAMEDATALEN, with no
// terminator when it is that long).
inline std::string_view name_bytes(const NameData& name) {
    return std::string_view(NameStr(name), strnlen(NameStr(name), NAMEDATALEN));
}

// A name field of a catalog row as text, checked as utf8_text.
inline std::string name_text(const NameData& name, std::string_view what,
                             SourceLocation location = SourceLocation::current()) {
    return utf8_text(name_bytes(name), what, location);
}

// A string the server allocated for the adapter (palloc), as text: copied,
// freed, then checked as utf8_text.
inline std::string take_text(char* text, std::string_view what, SourceLocation location = SourceLocation::current()) {
    std::string copy(text, std::strlen(text));
    free_chunk(text);
    return utf8_text(copy, what, location);
}

// The attribute's name as text, checked as utf8_text; `what` names it in
// the error, "attribute name" unless the caller reads it as something else.
inline std::string attribute_name(const FormData_pg_attribute& attribute, std::string_view what = "attribute name",
                                  SourceLocation location = SourceLocation::current()) {
    return name_text(attribute.attname, what, location);
}

}  // namespace ostrel::pg
