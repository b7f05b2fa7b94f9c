// Lets GoogleTest show adapter records in their own text form when an
// expectation fails.
#pragma once

#include <ostream>

#include "core/text_form.hpp"

namespace ostrel {

inline void PrintTo(const Cell& cell, std::ostream* os) { *os << to_text(cell); }
inline void PrintTo(const Column& column, std::ostream* os) { *os << to_text(column); }
inline void PrintTo(const OptionsError& error, std::ostream* os) { *os << to_text(error); }

}  // namespace ostrel
