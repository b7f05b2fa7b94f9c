// What the adapter needs from the module that links it: the wrapper type its
// foreign servers get, and a name for the plan node that carries states.
// ostrel.so defines it for StorageFdw; the regression-test module links the
// same adapter with a recording wrapper.
#pragma once

#include "core/interface.hpp"

namespace ostrel {

struct AdapterModule {
    const WrapperType& wrapper_type;
    // Extensible-node names are process-wide: each module needs its own.
    const char* state_node_name;
};

// Defined once in every module that links the adapter.
const AdapterModule& adapter_module();

}  // namespace ostrel
