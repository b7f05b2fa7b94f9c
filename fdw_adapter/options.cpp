// Option lists of the catalogs (DefElem lists) as option maps.
#include "fdw_adapter/options.hpp"

#include "fdw_adapter/pg/base.hpp"
#include "fdw_adapter/pg/list.hpp"

extern "C" {
#include "commands/defrem.h"
#include "nodes/parsenodes.h"
}

namespace ostrel {

std::variant<OptionMap, OptionsError> options_to_hashmap(List* options) {
    OptionMap map;
    for (DefElem* element : pg::list_of<DefElem>(options)) {
        const char* value = pg::guarded(defGetString, element);
        // The first option that insert_option rejects ends the walk, and its error is returned in
        // place of the partly built map.
        if (auto error = insert_option(map, element->defname, value)) return std::move(*error);
    }
    return map;
}

OptionMap options_or_raise(List* options, SourceLocation location) {
    auto result = options_to_hashmap(options);
    // The location defaults to the caller's own call site, so the raised error points at the code
    // that asked for the options.
    if (auto* error = std::get_if<OptionsError>(&result)) throw error->to_adapter_error(location);
    return std::get<OptionMap>(std::move(result));
}

}  // namespace ostrel
