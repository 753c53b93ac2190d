#include "mcp_servers/computercontroller/xlsx/workbook.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/utf8.hpp"
#include "base/watch.hpp"
#include "mcp_servers/computercontroller/office/relationships.hpp"
#include "mcp_servers/computercontroller/office/tool_support.hpp"
#include "mcp_servers/computercontroller/office/xml.hpp"
#include "mcp_servers/computercontroller/office/zip_package.hpp"
#include "mcp_servers/computercontroller/xlsx/formula_shift.hpp"
#include "mcp_servers/computercontroller/xlsx/sheet_scan.hpp"

namespace nuvex::mcp_servers::computercontroller::xlsx {

namespace {

using office::local_name;

struct Sheet {
  std::string name;
  std::string part;
  std::string sheet_id;
  // The part's bytes, which the tree is parsed in and points into.
  std::string xml;
  bool xml_ready = false;
  std::unique_ptr<pugi::xml_document> doc;
  // Value texts that are not in the tree as they are shown (numbers written
  // otherwise, strings of several runs).
  std::deque<std::string> texts;
  std::vector<StoredCell> cells;
  bool cells_ready = false;
  bool changed = false;
};

bool is(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node) == local;
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (is(c, local)) return c;
  return {};
}

// The text of a string item (<si> or <is>): its <t>, or the <t> of each of
// its runs; phonetic runs are left out.
void append_string_item(const pugi::xml_node& item, std::string& out) {
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (is(c, "t")) {
      out += c.child_value();
    } else if (is(c, "r")) {
      if (pugi::xml_node t = child(c, "t")) out += t.child_value();
    }
  }
}

bool parse_double(std::string_view text, double& out) {
  if (text.empty()) return false;
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  return ec == std::errc() && end == body.data() + body.size();
}

// Whether `text` is already the number as plain_decimal writes it: an
// optional minus, digits without a leading zero, a fraction without a
// trailing zero, and at most 15 digits, which a double holds exactly.
bool is_plain_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  std::size_t whole = i - start;
  if (whole == 0 || (text[start] == '0' && whole > 1)) return false;
  if (i == text.size()) return whole <= 15 && text != "-0";
  if (text[i] != '.') return false;
  std::size_t fraction_start = ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  std::size_t fraction = i - fraction_start;
  return i == text.size() && fraction > 0 && text.back() != '0' && whole + fraction <= 15;
}

// The attribute `name` of `node` (by local name, whatever its prefix).
pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    auto colon = name.find(':');
    std::string_view tail = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (tail == local && (colon != std::string_view::npos || local != "id")) return a;
  }
  return {};
}

std::uint32_t read_uint(const char* text) {
  std::uint32_t value = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() ? value : 0;
}

}  // namespace

std::string plain_decimal(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

NewCellValue classify_cell_value(std::string_view value) {
  std::string upper = base::to_upper(value);
  if (value.empty()) return {NewCellValue::Kind::Blank, {}, false};
  if (upper == "TRUE") return {NewCellValue::Kind::Boolean, {}, true};
  if (upper == "FALSE") return {NewCellValue::Kind::Boolean, {}, false};
  static constexpr std::string_view kErrors[] = {"#DIV/0!", "#NAME?", "#N/A", "#NUM!",
                                                 "#VALUE!", "#REF!",  "#NULL!", "#DATA!"};
  for (std::string_view e : kErrors)
    if (upper == e) return {NewCellValue::Kind::Error, std::string(e), false};
  double number = 0;
  // A workbook cannot hold a number that is not finite: "inf" and the like
  // stay text, as "NAN" does.
  if (upper != "NAN" && parse_double(value, number) && std::isfinite(number)) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    return {NewCellValue::Kind::Number, std::string(buffer, end), false};
  }
  return {NewCellValue::Kind::Text, std::string(value), false};
}

struct Workbook::State {
  office::ZipPackage package;
  std::vector<Sheet> sheets;
  std::vector<std::string> sheet_names;
  std::string shared_strings_part;
  std::vector<std::string> shared_strings;
  bool shared_strings_ready = false;
  std::string calc_chain_part;
  std::unique_ptr<pugi::xml_document> calc_chain;

  explicit State(office::ZipPackage p) : package(std::move(p)) {}

  base::Result<void> load_shared_strings() {
    if (shared_strings_ready) return {};
    shared_strings_ready = true;
    if (shared_strings_part.empty() || !package.contains(shared_strings_part)) return {};
    std::string text = NUVEX_TRY(package.read(shared_strings_part));
    pugi::xml_document doc;
    NUVEX_TRY(office::parse_xml(doc, text));
    for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling()) {
      if (!is(si, "si")) continue;
      std::string item;
      append_string_item(si, item);
      shared_strings.push_back(std::move(item));
    }
    return {};
  }

  base::Result<void> sheet_xml(Sheet& sheet) {
    if (sheet.xml_ready) return {};
    sheet.xml = NUVEX_TRY(package.read(sheet.part));
    sheet.xml_ready = true;
    return {};
  }

  base::Result<pugi::xml_document*> sheet_doc(Sheet& sheet) {
    if (sheet.doc) return sheet.doc.get();
    NUVEX_TRY(sheet_xml(sheet));
    // The tree is parsed in the bytes, so cells read from them before are
    // gone.
    sheet.cells.clear();
    sheet.cells_ready = false;
    auto doc = std::make_unique<pugi::xml_document>();
    NUVEX_TRY(office::parse_xml_in_place(*doc, sheet.xml));
    sheet.doc = std::move(doc);
    return sheet.doc.get();
  }

  // The value text of a cell whose value holds `raw` (or whose inline
  // string is `inline_string`) and whose type is `type`.
  std::string_view value_text(Sheet& sheet, std::string_view type, std::string_view raw,
                              const pugi::xml_node& inline_string) {
    // Nearly every cell is a shared string or a number, here for every cell
    // of a range read.
    if (type.size() == 1 && type[0] == 's') {
      std::uint32_t index = 0;
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
      if (ec != std::errc() || end != raw.data() + raw.size() || index >= shared_strings.size()) return {};
      return shared_strings[index];
    }
    if (type.empty() || type == "n") {
      if (is_plain_decimal(raw)) return raw;
      double number = 0;
      if (parse_double(raw, number)) return sheet.texts.emplace_back(plain_decimal(number));
      return raw;
    }
    if (type == "inlineStr") {
      std::string out;
      if (inline_string) append_string_item(inline_string, out);
      return sheet.texts.emplace_back(std::move(out));
    }
    if (type == "b") return raw == "1" || raw == "true" ? "TRUE" : "FALSE";
    if (type == "str" || type == "e" || type == "d") return raw;
    double number = 0;
    if (parse_double(raw, number)) return sheet.texts.emplace_back(plain_decimal(number));
    return raw;
  }

  // The cells as the parsed tree holds them.
  base::Result<void> walk_tree(Sheet& sheet, std::vector<StoredCell>& cells) {
    pugi::xml_document* doc = NUVEX_TRY(sheet_doc(sheet));
    pugi::xml_node data = child(doc->document_element(), "sheetData");
    std::uint32_t row_number = 0;
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
      if (!office::is_element(row, "row")) continue;
      std::uint32_t given = read_uint(row.attribute("r").value());
      row_number = given ? given : row_number + 1;
      std::uint32_t col_number = 0;
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (!office::is_element(c, "c")) continue;
        CellPosition position;
        if (read_stored_reference(c.attribute("r").value(), position)) {
          col_number = position.col;
        } else {
          position = CellPosition{row_number, ++col_number};
        }
        pugi::xml_node v, f, inline_string;
        for (pugi::xml_node part = c.first_child(); part; part = part.next_sibling()) {
          if (office::is_element(part, "v")) v = part;
          else if (office::is_element(part, "f")) f = part;
          else if (office::is_element(part, "is")) inline_string = part;
        }
        if (!v && !inline_string && !f) continue;
        cells.push_back(
            StoredCell{position,
                       value_text(sheet, c.attribute("t").value(),
                                  v ? std::string_view(v.child_value()) : std::string_view(), inline_string),
                       f ? std::string_view(f.child_value()) : std::string_view()});
      }
    }
    return {};
  }
};

Workbook::Workbook(std::unique_ptr<State> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

base::Result<Workbook> Workbook::open(const std::filesystem::path& path) {
  auto bytes = NUVEX_TRY(office::read_bounded(path, office::kMaxTotalBytes));
  if (!bytes) return base::fail("the file is too large");
  return read(std::move(*bytes));
}

base::Result<Workbook> Workbook::read(std::string bytes) {
  auto package = NUVEX_TRY(office::ZipPackage::open(std::move(bytes)));
  auto state = std::make_unique<State>(std::move(package));
  office::ZipPackage& pkg = state->package;

  std::string workbook_part = NUVEX_TRY(office::main_part(pkg, "xl/workbook.xml"));
  if (!pkg.contains(workbook_part)) return base::fail("the package has no workbook part");
  auto rels = NUVEX_TRY(office::read_relationships(pkg, workbook_part));
  std::map<std::string, std::string, std::less<>> targets;
  for (const auto& r : rels) targets[r.id] = r.target;
  if (const office::Relationship* r = office::find_type(rels, "/sharedStrings")) state->shared_strings_part = r->target;
  if (const office::Relationship* r = office::find_type(rels, "/calcChain")) state->calc_chain_part = r->target;

  std::string text = NUVEX_TRY(pkg.read(workbook_part));
  pugi::xml_document doc;
  NUVEX_TRY(office::parse_xml(doc, text));
  pugi::xml_node sheets = child(doc.document_element(), "sheets");
  for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
    if (!is(s, "sheet")) continue;
    pugi::xml_attribute id = attribute_named(s, "id");
    auto target = targets.find(std::string_view(id.value()));
    // Chart sheets and dialog sheets have no cells; a sheet without a part
    // cannot be read.
    if (target == targets.end() || !pkg.contains(target->second)) continue;
    Sheet sheet;
    sheet.name = s.attribute("name").value();
    sheet.part = target->second;
    sheet.sheet_id = s.attribute("sheetId").value();
    state->sheet_names.push_back(sheet.name);
    state->sheets.push_back(std::move(sheet));
  }
  return Workbook(std::move(state));
}

const std::vector<std::string>& Workbook::sheet_names() const { return state_->sheet_names; }

namespace {

// `ordered`: the cells are known to stand in strictly ascending order.
void finish_cells(Sheet& sheet, std::vector<StoredCell> cells, bool ordered) {
  if (!ordered) {
    if (!std::ranges::is_sorted(cells, {}, &StoredCell::position))
      std::ranges::stable_sort(cells, {}, &StoredCell::position);
    // A position written twice keeps its first cell.
    auto dupes = std::ranges::unique(cells, {}, &StoredCell::position);
    cells.erase(dupes.begin(), dupes.end());
  }
  sheet.cells = std::move(cells);
  sheet.cells_ready = true;
}

}  // namespace

namespace {

// Parts smaller than this are inflated before the pass begins: a thread
// costs more than it would save.
constexpr std::size_t kInflateAside = 1 << 20;

std::size_t wait_for_bytes(void* context, std::size_t want) {
  auto& arrived = *static_cast<base::WatchReceiver<std::size_t>*>(context);
  for (;;) {
    std::size_t now = arrived.borrow();
    if (now >= want) return now;
    if (!arrived.changed()) return arrived.borrow();
  }
}

}  // namespace

base::Result<const std::vector<StoredCell>*> Workbook::cells(std::size_t index) {
  State& s = *state_;
  Sheet& sheet = s.sheets.at(index);
  if (sheet.cells_ready) return &sheet.cells;
  std::vector<StoredCell> cells;
  sheet.texts.clear();
  // Without a tree yet, the cells come from one pass over the bytes; a
  // part that pass does not take is parsed in full.
  struct Scan {
    State& state;
    Sheet& sheet;
    std::vector<StoredCell>& cells;
    // Whether each cell has followed the one before, as writers store them;
    // then there is nothing to sort or drop.
    bool ordered = true;
  } scan{s, sheet, cells};
  auto take = [](void* context, const ScannedCell& c) {
    auto& into = *static_cast<Scan*>(context);
    if (!into.cells.empty() && !(into.cells.back().position < c.position)) into.ordered = false;
    into.cells.push_back(
        StoredCell{c.position, into.state.value_text(into.sheet, c.type, c.value, pugi::xml_node()), c.formula});
  };
  // A stored cell takes some 20 bytes of XML at least; growing the list
  // step by step would copy it over and over.
  auto reserve = [&](std::size_t xml_size) { cells.reserve(std::min<std::size_t>(xml_size / 20, kMaxRows)); };
  bool scanned = false;
  if (!sheet.doc && !sheet.xml_ready) {
    office::PackedPart part = NUVEX_TRY(s.package.take(sheet.part));
    reserve(part.size());
    base::Result<void> inflated;
    base::Result<void> strings;
    // The part is inflated into its place, a piece at a time on a thread
    // of its own when it is large, while the pass reads the pieces that
    // are in: the two take about as long, and so the read takes about as
    // long as one of them.
    sheet.xml.resize_and_overwrite(part.size(), [&](char* data, std::size_t size) {
      std::string_view xml(data, size);
      auto in_turn = [&] {
        inflated = part.inflate_into(data, [](void*, std::size_t) {}, nullptr);
        if (inflated) strings = s.load_shared_strings();
        if (inflated && strings) scanned = scan_sheet_cells(xml, sheet.texts, take, &scan);
        return inflated ? size : 0;
      };
      if (size < kInflateAside) return in_turn();
      auto [sender, receiver] = base::watch<std::size_t>(0);
      std::jthread inflater;
      try {
        inflater = std::jthread([&, sender = std::optional(std::move(sender))]() mutable {
          inflated = part.inflate_into(
              data, [](void* to, std::size_t n) { static_cast<base::WatchSender<std::size_t>*>(to)->send(n); },
              &*sender);
          // The pass learns that no more will come.
          sender.reset();
        });
      } catch (const std::system_error&) {
        return in_turn();  // no thread to be had
      }
      strings = s.load_shared_strings();
      if (strings) scanned = scan_sheet_cells(xml, 0, ArrivingBytes{wait_for_bytes, &receiver}, sheet.texts, take, &scan);
      inflater.join();
      return inflated ? size : 0;
    });
    NUVEX_TRY(std::move(inflated));
    NUVEX_TRY(std::move(strings));
    sheet.xml_ready = true;
  } else if (!sheet.doc) {
    NUVEX_TRY(s.load_shared_strings());
    reserve(sheet.xml.size());
    scanned = scan_sheet_cells(sheet.xml, sheet.texts, take, &scan);
  }
  if (!scanned) {
    cells.clear();
    sheet.texts.clear();
    scan.ordered = false;
    NUVEX_TRY(s.load_shared_strings());
    NUVEX_TRY(s.walk_tree(sheet, cells));
  }
  finish_cells(sheet, std::move(cells), scan.ordered);
  return &sheet.cells;
}

base::Result<void> Workbook::update_cell(std::size_t index, CellPosition position, const NewCellValue& value) {
  State& s = *state_;
  Sheet& sheet = s.sheets.at(index);
  pugi::xml_document* doc = NUVEX_TRY(s.sheet_doc(sheet));
  pugi::xml_node worksheet = doc->document_element();
  pugi::xml_node data = child(worksheet, "sheetData");
  if (!data) {
    // Its place among the worksheet's children is fixed: after these.
    pugi::xml_node after;
    for (pugi::xml_node n = worksheet.first_child(); n; n = n.next_sibling())
      for (std::string_view before : {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"})
        if (is(n, before)) after = n;
    std::string name = office::sibling_name(worksheet, "sheetData");
    data = after ? worksheet.insert_child_after(name.c_str(), after) : worksheet.prepend_child(name.c_str());
  }

  // The row: rows stand in ascending order; one without `r` follows the one
  // before it.
  pugi::xml_node row;
  pugi::xml_node next_row;
  bool implicit_rows = false;
  std::uint32_t row_number = 0;
  for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
    if (!is(r, "row")) continue;
    std::uint32_t given = read_uint(r.attribute("r").value());
    if (!given) implicit_rows = true;
    row_number = given ? given : row_number + 1;
    if (row_number == position.row) {
      row = r;
      break;
    }
    if (row_number > position.row) {
      next_row = r;
      break;
    }
  }
  if (!row) {
    if (implicit_rows || next_row) {
      // Rows after the new one must not shift: give each its number.
      std::uint32_t n = 0;
      for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
        if (!is(r, "row")) continue;
        std::uint32_t given = read_uint(r.attribute("r").value());
        n = given ? given : n + 1;
        if (!given) r.append_attribute("r").set_value(std::to_string(n).c_str());
      }
    }
    std::string name = office::sibling_name(data, "row");
    row = next_row ? data.insert_child_before(name.c_str(), next_row) : data.append_child(name.c_str());
    row.append_attribute("r").set_value(std::to_string(position.row).c_str());
  }

  pugi::xml_node cell;
  pugi::xml_node next_cell;
  bool implicit_cells = false;
  std::uint32_t col_number = 0;
  for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
    if (!is(c, "c")) continue;
    CellPosition stored;
    if (read_stored_reference(c.attribute("r").value(), stored)) {
      col_number = stored.col;
    } else {
      implicit_cells = true;
      ++col_number;
    }
    if (col_number == position.col) {
      cell = c;
      break;
    }
    if (col_number > position.col) {
      next_cell = c;
      break;
    }
  }
  const std::string reference = cell_name(position.row, position.col);
  if (!cell) {
    if (implicit_cells || next_cell) {
      std::uint32_t n = 0;
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (!is(c, "c")) continue;
        CellPosition stored;
        if (read_stored_reference(c.attribute("r").value(), stored)) {
          n = stored.col;
        } else {
          ++n;
          c.append_attribute("r").set_value(cell_name(position.row, n).c_str());
        }
      }
    }
    std::string name = office::sibling_name(row, "c");
    cell = next_cell ? row.insert_child_before(name.c_str(), next_cell) : row.append_child(name.c_str());
    cell.append_attribute("r").set_value(reference.c_str());
    // A row's span, when it has one, must take in the new column.
    if (pugi::xml_attribute spans = row.attribute("spans")) {
      std::string_view text = spans.value();
      auto colon = text.find(':');
      std::uint32_t low = read_uint(std::string(text.substr(0, colon)).c_str());
      std::uint32_t high = colon == std::string_view::npos ? 0 : read_uint(std::string(text.substr(colon + 1)).c_str());
      if (low && high && (position.col < low || position.col > high))
        spans.set_value(fmt::format("{}:{}", std::min(low, position.col), std::max(high, position.col)).c_str());
    }
  }

  pugi::xml_node old_formula = child(cell, "f");
  bool had_formula = static_cast<bool>(old_formula);
  // The first cell of a shared formula holds its text for the others; they
  // get the text moved to their own place before it goes.
  if (old_formula && std::string_view(old_formula.attribute("t").value()) == "shared" && *old_formula.child_value()) {
    const std::string group = old_formula.attribute("si").value();
    const std::string text = old_formula.child_value();
    std::uint32_t at_row = 0;
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
      if (!is(r, "row")) continue;
      std::uint32_t given = read_uint(r.attribute("r").value());
      at_row = given ? given : at_row + 1;
      std::uint32_t at_col = 0;
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (!is(c, "c")) continue;
        CellPosition here;
        if (read_stored_reference(c.attribute("r").value(), here)) at_col = here.col;
        else here = CellPosition{at_row, ++at_col};
        pugi::xml_node f = child(c, "f");
        if (c == cell || !f || std::string_view(f.attribute("t").value()) != "shared" ||
            group != f.attribute("si").value() || *f.child_value())
          continue;
        f.remove_attribute("t");
        f.remove_attribute("si");
        f.remove_attribute("ref");
        f.text().set(shift_formula(text, static_cast<long long>(here.row) - position.row,
                                   static_cast<long long>(here.col) - position.col)
                         .c_str());
      }
    }
  }
  for (std::string_view local : {"f", "v", "is"})
    while (pugi::xml_node old = child(cell, local)) cell.remove_child(old);
  cell.remove_attribute("t");
  auto add_value = [&](const std::string& text) {
    pugi::xml_node v = cell.prepend_child(office::sibling_name(cell, "v").c_str());
    v.append_child(pugi::node_pcdata).set_value(text.c_str());
  };
  switch (value.kind) {
    case NewCellValue::Kind::Blank: break;
    case NewCellValue::Kind::Boolean:
      cell.append_attribute("t").set_value("b");
      add_value(value.boolean ? "1" : "0");
      break;
    case NewCellValue::Kind::Error:
      cell.append_attribute("t").set_value("e");
      add_value(value.text);
      break;
    case NewCellValue::Kind::Number: add_value(value.text); break;
    case NewCellValue::Kind::Text: {
      // An inline string: the shared string table stays as it was.
      cell.append_attribute("t").set_value("inlineStr");
      pugi::xml_node item = cell.prepend_child(office::sibling_name(cell, "is").c_str());
      pugi::xml_node t = item.append_child(office::sibling_name(cell, "t").c_str());
      t.append_attribute("xml:space").set_value("preserve");
      t.append_child(pugi::node_pcdata).set_value(office::xml_text(value.text).c_str());
      break;
    }
  }
  sheet.changed = true;
  sheet.cells_ready = false;

  // The calculation chain lists the cells with formulas; a stale entry makes
  // spreadsheet programs repair the file.
  if (had_formula && !s.calc_chain_part.empty() && s.package.contains(s.calc_chain_part)) {
    if (!s.calc_chain) {
      std::string text = NUVEX_TRY(s.package.read(s.calc_chain_part));
      auto chain = std::make_unique<pugi::xml_document>();
      NUVEX_TRY(office::parse_xml(*chain, text));
      s.calc_chain = std::move(chain);
    }
    pugi::xml_node root = s.calc_chain->document_element();
    std::string current_sheet;
    for (pugi::xml_node c = root.first_child(); c;) {
      pugi::xml_node next = c.next_sibling();
      if (is(c, "c")) {
        if (pugi::xml_attribute i = c.attribute("i")) current_sheet = i.value();
        if (current_sheet == sheet.sheet_id && std::string_view(c.attribute("r").value()) == reference) {
          // The sheet number carries over to the entries after it.
          if (c.attribute("i") && next && is(next, "c") && !next.attribute("i"))
            next.append_attribute("i").set_value(current_sheet.c_str());
          root.remove_child(c);
        }
      }
      c = next;
    }
  }
  return {};
}

base::Result<std::string> Workbook::finish() && {
  State& s = *state_;
  for (Sheet& sheet : s.sheets)
    if (sheet.changed) NUVEX_TRY(s.package.put(sheet.part, office::write_xml(*sheet.doc)));
  if (s.calc_chain) NUVEX_TRY(s.package.put(s.calc_chain_part, office::write_xml(*s.calc_chain)));
  return std::move(s.package).finish();
}

}  // namespace nuvex::mcp_servers::computercontroller::xlsx
