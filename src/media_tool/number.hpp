#pragma once

// Numeric command-line arguments: one whole C-locale floating-point literal,
// finite and within a closed range.

#include <string_view>

#include "media_tool/failure.hpp"

namespace vestrel {

Result<double> number(std::string_view text, double lo, double hi);

}  // namespace vestrel
