#include "mcp_servers/computercontroller/xlsx/xlsx_tool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "mcp_servers/computercontroller/office/tool_support.hpp"
#include "mcp_servers/computercontroller/xlsx/workbook.hpp"

namespace nuvex::mcp_servers::computercontroller {

namespace {

namespace codec = base::codec;
using base::Json;
using office::internal_error;
using office::invalid_params;
using office::ToolAnswer;
using xlsx::CellPosition;
using xlsx::StoredCell;
using xlsx::Workbook;

enum class XlsxOperation { ListWorksheets, GetColumns, GetRange, FindText, UpdateCell, GetCell, Save };

inline constexpr auto kOperations = codec::choices<XlsxOperation>({
    {"list_worksheets", XlsxOperation::ListWorksheets},
    {"get_columns", XlsxOperation::GetColumns},
    {"get_range", XlsxOperation::GetRange},
    {"find_text", XlsxOperation::FindText},
    {"update_cell", XlsxOperation::UpdateCell},
    {"get_cell", XlsxOperation::GetCell},
    {"save", XlsxOperation::Save},
});

struct XlsxToolParams {
  std::string path;
  XlsxOperation operation = XlsxOperation::ListWorksheets;
  std::optional<std::string> worksheet;
  std::optional<std::string> range;
  std::optional<std::string> search_text;
  std::optional<bool> case_sensitive;
  std::optional<std::uint64_t> row;
  std::optional<std::uint64_t> col;
  std::optional<std::string> value;
};

base::Result<XlsxOperation> from_json(Json& v, base::Tag<XlsxOperation>) { return codec::read_choice(kOperations, v); }

inline constexpr auto kParamFields = codec::record<XlsxToolParams>(
    "XlsxToolParams", codec::required("path", &XlsxToolParams::path),
    codec::required("operation", &XlsxToolParams::operation), codec::optional("worksheet", &XlsxToolParams::worksheet),
    codec::optional("range", &XlsxToolParams::range), codec::optional("search_text", &XlsxToolParams::search_text),
    codec::optional("case_sensitive", &XlsxToolParams::case_sensitive), codec::optional("row", &XlsxToolParams::row),
    codec::optional("col", &XlsxToolParams::col), codec::optional("value", &XlsxToolParams::value));

base::Result<XlsxToolParams> from_json(Json& v, base::Tag<XlsxToolParams>) { return codec::read(kParamFields, v); }

constexpr std::uint64_t kMaxRangeCells = 100000;

const char* const kDescription = R"(
            Process Excel (XLSX) files to read and manipulate spreadsheet data.
            Supports operations:
            - list_worksheets: List all worksheets in the workbook (returns name, index, column_count, row_count)
            - get_columns: Get column names from a worksheet (returns values from the first row)
            - get_range: Get values and formulas from a cell range (e.g., 'A1:C10') (returns a 2D array organized as [row][column])
            - find_text: Search for text in a worksheet (returns a list of (row, column) coordinates)
            - update_cell: Update a single cell's value (returns confirmation message)
            - get_cell: Get value and formula from a specific cell (returns both value and formula if present)
            - save: Save changes back to the file (returns confirmation message)

            Use this when working with Excel spreadsheets to analyze or modify data.
        )";

Json input_schema() {
  auto optional_of = [](const char* type, const char* description) {
    return Json{{"description", description}, {"type", Json::array({type, "null"})}};
  };
  auto index_of = [](const char* description) {
    return Json{{"description", description},
                {"type", Json::array({"integer", "null"})},
                {"format", "uint64"},
                {"minimum", 0}};
  };
  Json choices = Json::array();
  auto choice = [&](const char* value, const char* description) {
    choices.push_back(Json{{"description", description}, {"type", "string"}, {"const", value}});
  };
  choice("list_worksheets", "List all worksheets in the workbook");
  choice("get_columns", "Get column names from a worksheet");
  choice("get_range", "Get values and formulas from a cell range");
  choice("find_text", "Search for text in a worksheet");
  choice("update_cell", "Update a single cell's value");
  choice("get_cell", "Get value and formula from a specific cell");
  choice("save", "Save changes back to the file");
  return Json{
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "XlsxToolParams"},
      {"type", "object"},
      {"properties",
       {{"path", {{"description", "Path to the XLSX file"}, {"type", "string"}}},
        {"operation", {{"description", "Operation to perform on the XLSX file"}, {"$ref", "#/$defs/XlsxOperation"}}},
        {"worksheet", optional_of("string", "Worksheet name (if not provided, uses first worksheet)")},
        {"range", optional_of("string", "Cell range in A1 notation (e.g., 'A1:C10') for get_range operation")},
        {"search_text", optional_of("string", "Text to search for in find_text operation")},
        {"case_sensitive",
         {{"description", "Whether search should be case-sensitive"}, {"type", "boolean"}, {"default", false}}},
        {"row", index_of("Row number for update_cell and get_cell operations")},
        {"col", index_of("Column number for update_cell and get_cell operations")},
        {"value", optional_of("string", "New value for update_cell operation")}}},
      {"required", Json::array({"path", "operation"})},
      {"$defs",
       {{"XlsxOperation",
         {{"description", "Parameters for the xlsx_tool\nEnum for operation parameter in xlsx_tool"}, {"oneOf", choices}}}}}};
}

// ---- the result notation: an indented dump of the result records ----

// Printable ASCII without a quote or a backslash, which goes in whole.
bool is_plain(std::string_view text) {
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F || ch == '"' || ch == '\\') return false;
  }
  return true;
}

void quote_into(std::string& out, std::string_view text) {
  out += '"';
  // Most texts are printable ASCII and go in whole.
  if (is_plain(text)) {
    out.append(text);
    out += '"';
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    base::DecodedCodePoint cp = base::decode_code_point(text, i);
    switch (cp.value) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp.value < 0x20 || cp.value == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
        } else if (!cp.valid) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, cp.size));
        }
    }
    i += cp.size;
  }
  out += '"';
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

void cell_value_into(std::string& out, std::string_view value, const std::string_view* formula, int level) {
  out += "CellValue {\n";
  indent(out, level + 1);
  out += "value: ";
  quote_into(out, value);
  out += ",\n";
  indent(out, level + 1);
  out += "formula: ";
  if (formula) {
    out += "Some(\n";
    indent(out, level + 2);
    quote_into(out, *formula);
    out += ",\n";
    indent(out, level + 1);
    out += ")";
  } else {
    out += "None";
  }
  out += ",\n";
  indent(out, level);
  out += "}";
}

// ---- operations ----

std::unexpected<mcp::ErrorData> read_failure() { return internal_error("Failed to read Excel file"); }

base::Expected<std::size_t, mcp::ErrorData> choose_sheet(const Workbook& book, const std::optional<std::string>& name) {
  const auto& names = book.sheet_names();
  if (!name) {
    if (names.empty()) return internal_error("Worksheet index out of bounds");
    return std::size_t{0};
  }
  auto found = std::ranges::find(names, *name);
  if (found == names.end()) return internal_error("Worksheet not found");
  return static_cast<std::size_t>(found - names.begin());
}

base::Expected<const std::vector<StoredCell>*, mcp::ErrorData> cells_of(Workbook& book, std::size_t index) {
  auto cells = book.cells(index);
  if (!cells) return read_failure();
  return *cells;
}

const StoredCell* find_cell(const std::vector<StoredCell>& cells, CellPosition position) {
  auto it = std::ranges::lower_bound(cells, position, {}, &StoredCell::position);
  return it != cells.end() && it->position == position ? &*it : nullptr;
}

ToolAnswer list_worksheets(Workbook& book) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < book.sheet_names().size(); ++i) {
    const auto* cells = NUVEX_TRY(cells_of(book, i));
    std::uint32_t rows = 0, cols = 0;
    for (const StoredCell& c : *cells) {
      rows = std::max(rows, c.position.row);
      cols = std::max(cols, c.position.col);
    }
    out += "    WorksheetInfo {\n        name: ";
    quote_into(out, book.sheet_names()[i]);
    out += fmt::format(",\n        index: {},\n        column_count: {},\n        row_count: {},\n    }},\n", i, cols, rows);
  }
  out += "]";
  if (book.sheet_names().empty()) out = "[]";
  return office::text_result(std::move(out));
}

ToolAnswer get_columns(Workbook& book, std::size_t sheet) {
  const auto* cells = NUVEX_TRY(cells_of(book, sheet));
  std::uint32_t cols = 0;
  for (const StoredCell& c : *cells) cols = std::max(cols, c.position.col);
  if (cols == 0) return office::text_result("[]");
  std::string out = "[\n";
  for (std::uint32_t col = 1; col <= cols; ++col) {
    const StoredCell* c = find_cell(*cells, {1, col});
    out += "    ";
    quote_into(out, c ? c->value : std::string_view());
    out += ",\n";
  }
  out += "]";
  return office::text_result(std::move(out));
}

// The two passes of get_range's text. The first adds up its size as if
// every text went in whole, as nearly all do; the second writes it into a
// buffer of that size, and from the first text that needs escapes on, into
// `tail`, which then follows what was written.
struct MeasuredText {
  std::size_t size = 0;
  void put(std::string_view text) { size += text.size(); }
  void quoted(std::string_view text) { size += text.size() + 2; }
};

struct PlacedText {
  char* at;
  bool spilled = false;
  std::string tail;
  void put(std::string_view text) {
    if (spilled) {
      tail.append(text);
      return;
    }
    if (text.empty()) return;  // an empty view may hold no pointer at all
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void quoted(std::string_view text) {
    if (!spilled && is_plain(text)) {
      *at++ = '"';
      put(text);
      *at++ = '"';
      return;
    }
    spilled = true;
    quote_into(tail, text);
  }
};

// The rows of the range in the result notation, closing brackets included,
// as cell_value_into writes each cell at this depth.
template <class Text>
void range_text(Text& text, const std::vector<StoredCell>& cells, CellPosition start, CellPosition end) {
  using namespace std::string_view_literals;
  // Walk the stored cells beside the rectangle instead of looking each
  // position up.
  auto it = std::ranges::lower_bound(cells, start, {}, &StoredCell::position);
  for (std::uint32_t row = start.row; row <= end.row; ++row) {
    text.put("        [\n"sv);
    for (std::uint32_t col = start.col; col <= end.col; ++col) {
      CellPosition here{row, col};
      while (it != cells.end() && it->position < here) ++it;
      const StoredCell* c = it != cells.end() && it->position == here ? &*it : nullptr;
      text.put("            CellValue {\n                value: "sv);
      text.quoted(c ? c->value : std::string_view());
      if (c && !c->formula.empty()) {
        text.put(",\n                formula: Some(\n                    "sv);
        text.quoted(c->formula);
        text.put(",\n                ),\n            },\n"sv);
      } else {
        text.put(",\n                formula: None,\n            },\n"sv);
      }
    }
    text.put("        ],\n"sv);
  }
  text.put("    ],\n}"sv);
}

ToolAnswer get_range(Workbook& book, std::size_t sheet, const std::string& range) {
  std::vector<std::string_view> ends;
  std::string_view rest = range;
  for (;;) {
    auto colon = rest.find(':');
    ends.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  if (ends.size() != 2) return internal_error("Invalid range format. Expected format: 'A1:B10'");
  auto start = xlsx::parse_cell_reference(ends[0]);
  if (!start) return internal_error(start.error().message());
  auto end = xlsx::parse_cell_reference(ends[1]);
  if (!end) return internal_error(end.error().message());
  if (start->row < 1 || start->row > xlsx::kMaxRows || end->row < 1 || end->row > xlsx::kMaxRows)
    return internal_error(fmt::format("Row must be between 1 and {}", xlsx::kMaxRows));
  if (start->col < 1 || start->col > xlsx::kMaxColumns || end->col < 1 || end->col > xlsx::kMaxColumns)
    return internal_error(fmt::format("Column must be between 1 and {}", xlsx::kMaxColumns));
  if (end->row < start->row || end->col < start->col) return internal_error("Range start must not follow range end");
  std::uint64_t count =
      std::uint64_t{end->row - start->row + 1} * std::uint64_t{end->col - start->col + 1};
  if (count > kMaxRangeCells)
    return internal_error(fmt::format("Range contains {} cells; maximum is {}", count, kMaxRangeCells));

  const auto* cells = NUVEX_TRY(cells_of(book, sheet));
  std::string head = fmt::format("RangeData {{\n    start_row: {},\n    end_row: {},\n    start_col: {},\n    end_col: {},\n    values: [\n",
                                 start->row, end->row, start->col, end->col);
  // The text is measured first and then written in place: grown step by
  // step, or zero-filled before it is written, it would be copied or touched
  // once more, and it is most of what the call does.
  MeasuredText measured;
  range_text(measured, *cells, *start, *end);
  std::string out;
  PlacedText placed{nullptr, false, {}};
  out.resize_and_overwrite(head.size() + measured.size, [&](char* data, std::size_t) {
    std::memcpy(data, head.data(), head.size());
    placed.at = data + head.size();
    range_text(placed, *cells, *start, *end);
    return static_cast<std::size_t>(placed.at - data);
  });
  out += placed.tail;
  return office::text_result(std::move(out));
}

ToolAnswer find_text(Workbook& book, std::size_t sheet, const std::string& needle_text, bool case_sensitive) {
  const auto* cells = NUVEX_TRY(cells_of(book, sheet));
  std::string needle = case_sensitive ? needle_text : base::to_lower(needle_text);
  std::string out;
  for (const StoredCell& c : *cells) {
    bool hit = case_sensitive ? c.value.find(needle) != std::string::npos
                              : base::to_lower(c.value).find(needle) != std::string::npos;
    if (hit) out += fmt::format("    (\n        {},\n        {},\n    ),\n", c.position.row, c.position.col);
  }
  return office::text_result(out.empty() ? "Found matches at: []" : "Found matches at: [\n" + out + "]");
}

ToolAnswer get_cell(Workbook& book, std::size_t sheet, std::uint64_t row, std::uint64_t col) {
  const auto* cells = NUVEX_TRY(cells_of(book, sheet));
  if (row > UINT32_MAX || col > UINT32_MAX) return internal_error("Cell not found");
  const StoredCell* c =
      find_cell(*cells, {static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col)});
  if (!c) return internal_error("Cell not found");
  std::string out;
  cell_value_into(out, c->value, c->formula.empty() ? nullptr : &c->formula, 0);
  return office::text_result(std::move(out));
}

base::Expected<void, mcp::ErrorData> write_back(Workbook book, const std::string& path) {
  auto bytes = std::move(book).finish();
  if (!bytes) return internal_error("Failed to save Excel file");
  if (!office::replace_file(path, *bytes)) return internal_error("Failed to save Excel file");
  return {};
}

ToolAnswer run(const XlsxToolParams& p) {
  switch (p.operation) {
    case XlsxOperation::GetRange:
      if (!p.range) return invalid_params("Missing 'range' parameter");
      break;
    case XlsxOperation::FindText:
      if (!p.search_text) return invalid_params("Missing 'search_text' parameter");
      break;
    case XlsxOperation::GetCell:
      if (!p.row) return invalid_params("Missing 'row' parameter");
      if (!p.col) return invalid_params("Missing 'col' parameter");
      break;
    case XlsxOperation::UpdateCell:
      if (!p.row) return invalid_params("Missing 'row' parameter");
      if (!p.col) return invalid_params("Missing 'col' parameter");
      if (!p.value) return invalid_params("Missing 'value' parameter");
      break;
    default:
      break;
  }
  auto opened = Workbook::open(p.path);
  if (!opened) return read_failure();
  Workbook& book = *opened;
  switch (p.operation) {
    case XlsxOperation::ListWorksheets:
      return list_worksheets(book);
    case XlsxOperation::GetColumns:
      return get_columns(book, NUVEX_TRY(choose_sheet(book, p.worksheet)));
    case XlsxOperation::GetRange:
      return get_range(book, NUVEX_TRY(choose_sheet(book, p.worksheet)), *p.range);
    case XlsxOperation::FindText:
      return find_text(book, NUVEX_TRY(choose_sheet(book, p.worksheet)), *p.search_text,
                       p.case_sensitive.value_or(false));
    case XlsxOperation::GetCell:
      return get_cell(book, NUVEX_TRY(choose_sheet(book, p.worksheet)), *p.row, *p.col);
    case XlsxOperation::UpdateCell: {
      // The update goes to the worksheet named "Sheet1" unless one is named.
      std::string name = p.worksheet.value_or("Sheet1");
      std::size_t sheet = NUVEX_TRY(choose_sheet(book, name));
      if (*p.row < 1 || *p.row > xlsx::kMaxRows)
        return internal_error(fmt::format("Row must be between 1 and {}", xlsx::kMaxRows));
      if (*p.col < 1 || *p.col > xlsx::kMaxColumns)
        return internal_error(fmt::format("Column must be between 1 and {}", xlsx::kMaxColumns));
      CellPosition position{static_cast<std::uint32_t>(*p.row), static_cast<std::uint32_t>(*p.col)};
      if (!book.update_cell(sheet, position, xlsx::classify_cell_value(*p.value))) return read_failure();
      NUVEX_TRY(write_back(std::move(book), p.path));
      return office::text_result(
          fmt::format("Updated cell ({}, {}) to '{}' in worksheet '{}'", *p.row, *p.col, *p.value, name));
    }
    case XlsxOperation::Save:
      NUVEX_TRY(write_back(std::move(book), p.path));
      return office::text_result("File saved successfully.");
  }
  return internal_error("unknown operation");
}

}  // namespace

mcp::ServerTool make_xlsx_tool() {
  mcp::ServerTool tool;
  tool.tool.name = "xlsx_tool";
  tool.tool.description = kDescription;
  tool.tool.input_schema = input_schema();
  tool.call = [](const Json& arguments, mcp::ServerRequestContext&) -> ToolAnswer {
    auto params = office::read_arguments<XlsxToolParams>(arguments);
    if (!params) return std::unexpected(params.error());
    return run(*params);
  };
  return tool;
}

}  // namespace nuvex::mcp_servers::computercontroller
