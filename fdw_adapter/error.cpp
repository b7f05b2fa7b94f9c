// Text helpers for the adapter's error records.
#include "error.hpp"

namespace ostrel {

std::string unpack_sqlstate(int32_t sqlstate) {
    std::string code(5, '0');
    for (int i = 0; i < 5; ++i) code[i] = static_cast<char>(((sqlstate >> (6 * i)) & 0x3F) + '0');
    return code;
}

}  // namespace ostrel
