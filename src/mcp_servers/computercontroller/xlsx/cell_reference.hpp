#pragma once

// Cell references in A1 notation ("B12": column B, row 12) and the bounds
// of a worksheet.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::xlsx {

inline constexpr std::uint32_t kMaxRows = 1048576;
inline constexpr std::uint32_t kMaxColumns = 16384;

struct CellPosition {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  auto operator<=>(const CellPosition&) const = default;
};

// "B12" -> row 12, column 2; letters are case-insensitive, no letters give
// column 0. Bounds are not checked. Errors: "Invalid cell reference format",
// "Invalid character in cell reference", "Invalid column letter", "Column
// number out of range", "Invalid row number".
base::Result<CellPosition> parse_cell_reference(std::string_view text);

// The reference of a cell as a package writes it: column letters, then the
// row ("AA3").
std::string cell_name(std::uint32_t row, std::uint32_t col);

// The position in a package's own reference ("B12"), within the worksheet
// bounds: false unless it is ASCII letters followed by digits.
bool read_stored_reference(std::string_view text, CellPosition& out);

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
