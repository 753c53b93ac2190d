#pragma once

// An Excel workbook (.xlsx) as the spreadsheet tool sees it: its worksheets
// in order, the stored cells of each with their value text and formula, and
// the change of one cell written back into the package with every other
// part kept as it was.
//
// A Workbook is a value that one thread uses at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp_servers/computercontroller/xlsx/cell_reference.hpp"

namespace nuvex::mcp_servers::computercontroller::xlsx {

// Its texts point into the workbook, which must outlive them.
struct StoredCell {
  CellPosition position;
  // As the tool shows values: text as stored, numbers in plain decimal
  // notation, booleans TRUE/FALSE, errors as their literal.
  std::string_view value;
  std::string_view formula;  // empty when the cell has none
};

// What a cell is set to.
struct NewCellValue {
  enum class Kind { Blank, Boolean, Error, Number, Text };
  Kind kind = Kind::Blank;
  std::string text;  // the error literal, the number as written, or the text
  bool boolean = false;
};

// The kind `value` gives a cell, decided on its upper-cased text as the
// tool's update does.
NewCellValue classify_cell_value(std::string_view value);

class Workbook {
 public:
  // Reads and opens the workbook at `path`. Any failure (missing file, not a
  // package, past the package caps, no workbook part) is an error whose text
  // says why; the tool words them all alike.
  static base::Result<Workbook> open(const std::filesystem::path& path);
  // The workbook in `bytes`, as `open` reads a file's.
  static base::Result<Workbook> read(std::string bytes);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // The worksheet names in workbook order.
  const std::vector<std::string>& sheet_names() const;

  // The stored cells of worksheet `index`, ordered by row and then column
  // (parsed on first use).
  base::Result<const std::vector<StoredCell>*> cells(std::size_t index);

  // Sets the cell, creating it when missing, and drops its formula.
  base::Result<void> update_cell(std::size_t index, CellPosition position, const NewCellValue& value);

  // The package bytes with the changes made so far.
  base::Result<std::string> finish() &&;

 private:
  struct State;
  explicit Workbook(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A double in plain decimal notation without an exponent or a trailing
// ".0" (3, 2.5, 0.001).
std::string plain_decimal(double value);

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
