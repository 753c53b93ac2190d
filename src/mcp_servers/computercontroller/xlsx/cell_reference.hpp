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
// bounds: false unless it is ASCII letters followed by digits. Inline: a
// worksheet read calls it for every cell.
inline bool read_stored_reference(std::string_view text, CellPosition& out) {
  std::size_t i = 0;
  std::uint64_t col = 0;
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
    col = col * 26 + static_cast<std::uint64_t>((text[i] | 0x20) - 'a' + 1);
    if (col > kMaxColumns) return false;
    ++i;
  }
  if (i == 0 || i == text.size()) return false;
  std::uint64_t row = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    row = row * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (row > kMaxRows) return false;
  }
  out = CellPosition{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col)};
  return true;
}

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
