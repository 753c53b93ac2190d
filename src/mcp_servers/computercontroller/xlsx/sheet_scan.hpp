#pragma once

// A single pass over a worksheet part that yields its stored cells without
// building a tree: reading a range of a large worksheet is mostly this pass,
// and a tree of it takes many times the part's size in memory.
//
// It reads the plain form that spreadsheet writers produce and gives up
// (returns false) on anything else: another encoding, a document type,
// entities other than the five predefined ones, markup inside a value or a
// formula, inline strings, nesting past the depth cap, or anything that is
// not well-formed. The caller then reads the part with the full parser,
// which either reads it alike or reports why it cannot.

#include <deque>
#include <string>
#include <string_view>

#include "mcp_servers/computercontroller/xlsx/cell_reference.hpp"

namespace nuvex::mcp_servers::computercontroller::xlsx {

// One <c> of <sheetData>, its texts pointing into the part or into the
// scan's decoded texts.
struct ScannedCell {
  CellPosition position;
  std::string_view type;     // its t attribute, empty without one
  std::string_view value;    // the text of its (last) <v>
  std::string_view formula;  // the text of its (last) <f>
  bool has_value = false;
  bool has_formula = false;
};

using ScannedCellSink = void (*)(void* context, const ScannedCell& cell);

// Calls `sink` for every <c> of the worksheet's first <sheetData> in
// document order. Texts that had entity references are decoded into
// `decoded`, which must outlive what was handed to `sink`.
bool scan_sheet_cells(std::string_view xml, std::deque<std::string>& decoded, ScannedCellSink sink, void* context);

// Where the rest of a part comes from while it is still being inflated:
// asked for `want` bytes, `wait` blocks until that many are there or no
// more will come, and returns how many are there.
struct ArrivingBytes {
  std::size_t (*wait)(void* context, std::size_t want) = nullptr;
  void* context = nullptr;
};

// The same pass over a part of which only the first `ready` bytes are
// there yet; it reads what has arrived and asks `more` for the rest. It
// returns false as well when the rest does not come.
bool scan_sheet_cells(std::string_view xml, std::size_t ready, ArrivingBytes more, std::deque<std::string>& decoded,
                      ScannedCellSink sink, void* context);

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
