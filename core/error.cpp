// Turns a SQLSTATE packed as the server packs it back into its five
// characters, so that tests compare codes as text.
#include "core/error.hpp"

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel {

std::string unpack_sqlstate(int32_t sqlstate) {
    std::string code(5, '0');
    for (int i = 0; i < 5; ++i) code[i] = static_cast<char>(((sqlstate >> (6 * i)) & 0x3F) + '0');
    return code;
}

}  // namespace ostrel
