#include "mcp_servers/computercontroller/xlsx/cell_reference.hpp"

#include <limits>

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace nuvex::mcp_servers::computercontroller::xlsx {

namespace {

// Alphabetic and numeric as Unicode's general categories give them: letters
// and letter numbers (Roman numerals) are alphabetic, other numbers numeric.
bool is_alphabetic(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

bool is_numeric(char32_t cp) {
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NO;
}

}  // namespace

base::Result<CellPosition> parse_cell_reference(std::string_view text) {
  std::u32string letters;
  std::u32string digits;
  std::size_t at = 0;
  while (at < text.size()) {
    base::DecodedCodePoint decoded = base::decode_code_point(text, at);
    at += decoded.size;
    char32_t cp = decoded.value;
    if (is_alphabetic(cp)) {
      if (!digits.empty()) return base::fail("Invalid cell reference format");
      letters.push_back(cp >= U'a' && cp <= U'z' ? cp - U'a' + U'A' : cp);
    } else if (is_numeric(cp)) {
      digits.push_back(cp);
    } else {
      return base::fail("Invalid character in cell reference");
    }
  }
  std::uint64_t col = 0;
  for (char32_t letter : letters) {
    if (letter < U'A' || letter > U'Z') return base::fail("Invalid column letter");
    col = col * 26 + (letter - U'A' + 1);
    if (col > std::numeric_limits<std::uint32_t>::max()) return base::fail("Column number out of range");
  }
  if (digits.empty()) return base::fail("Invalid row number");
  std::uint64_t row = 0;
  for (char32_t digit : digits) {
    if (digit < U'0' || digit > U'9') return base::fail("Invalid row number");
    row = row * 10 + (digit - U'0');
    if (row > std::numeric_limits<std::uint32_t>::max()) return base::fail("Invalid row number");
  }
  return CellPosition{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col)};
}

std::string cell_name(std::uint32_t row, std::uint32_t col) {
  std::string letters;
  while (col > 0) {
    --col;
    letters.insert(letters.begin(), static_cast<char>('A' + col % 26));
    col /= 26;
  }
  return letters + std::to_string(row);
}

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
