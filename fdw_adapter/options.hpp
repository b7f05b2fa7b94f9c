// Option lists of the catalogs (DefElem lists) as option maps.
#pragma once

#include <variant>

#include "core/interface.hpp"
#include "fdw_adapter/pg/declarations.hpp"

namespace ostrel {

// Name to whole value ("=" kept), the last of equal names winning; or the
// OptionsError for a name or value that is not UTF-8. A server error from
// defGetString is raised unchanged.
std::variant<OptionMap, OptionsError> options_to_hashmap(List* options);

// options_to_hashmap, raising an OptionsError as its AdapterError (ERROR).
OptionMap options_or_raise(List* options, SourceLocation location = SourceLocation::current());

}  // namespace ostrel
