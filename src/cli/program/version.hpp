#pragma once

#include <string_view>

namespace nuvex::cli {

// The program's version, as built.
std::string_view version();

}  // namespace nuvex::cli
