#pragma once

// A1-style formulas moved as a shared formula moves to the cells that
// share it: every relative part of a reference shifts by the offset, parts
// marked with "$" stay, and a reference shifted off the worksheet becomes
// "#REF!". Text in string literals, quoted sheet names and brackets
// (structured references, other workbooks) is left as it is.

#include <string>
#include <string_view>

namespace nuvex::mcp_servers::computercontroller::xlsx {

std::string shift_formula(std::string_view formula, long long rows, long long cols);

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
