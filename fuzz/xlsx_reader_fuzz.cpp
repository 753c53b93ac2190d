// Workbooks as users and their programs write them: any bytes open or fail,
// each worksheet's cells come sorted and unique, and a cell written into the
// first worksheet reads back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "mcp_servers/computercontroller/xlsx/workbook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex::mcp_servers::computercontroller::xlsx;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto book = Workbook::read(bytes);
  if (!book) return 0;
  bool first_readable = false;
  for (std::size_t i = 0; i < book->sheet_names().size(); ++i) {
    auto cells = book->cells(i);
    if (!cells) continue;
    if (i == 0) first_readable = true;
    NUVEX_FUZZ_CHECK(std::ranges::is_sorted(**cells, [](const StoredCell& a, const StoredCell& b) {
                       return a.position < b.position;
                     }),
                     bytes);
    NUVEX_FUZZ_CHECK(std::ranges::adjacent_find(**cells, [](const StoredCell& a, const StoredCell& b) {
                       return a.position == b.position;
                     }) == (*cells)->end(),
                     bytes);
  }
  // A worksheet whose cells cannot be read (a damaged shared string table)
  // can still be written; it reads back no better.
  if (!first_readable) return 0;
  if (!book->update_cell(0, {2, 3}, classify_cell_value("fuzz"))) return 0;
  auto written = std::move(*book).finish();
  if (!written) return 0;
  auto again = Workbook::read(*written);
  NUVEX_FUZZ_CHECK(again.has_value(), bytes);
  auto cells = again->cells(0);
  NUVEX_FUZZ_CHECK(cells.has_value(), bytes);
  auto cell = std::ranges::find(**cells, CellPosition{2, 3}, &StoredCell::position);
  NUVEX_FUZZ_CHECK(cell != (*cells)->end() && cell->value == "fuzz", bytes);
  return 0;
}
