#include "mcp_servers/computercontroller/xlsx/xlsx_tool.hpp"

#include <functional>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "mcp_servers/computercontroller/office_fixtures.hpp"
#include "mcp_servers/computercontroller/xlsx/sheet_scan.hpp"
#include "mcp_servers/computercontroller/xlsx/workbook.hpp"

namespace nuvex::mcp_servers::computercontroller {
namespace {

using base::Json;
using testing::call;

// Data: A1 "Name", C1 "Total", A2 "Apples", B2 3, C2 =B2*2 (6), A3 "TOTAL
// apples", B3 2.5 bold red on green; then Sheet1: A1 "keep me", B2 TRUE.
class XlsxToolTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::run_node({"make-xlsx", book.string()}); }

  testing::Answer run(Json args) {
    args["path"] = book.string();
    return call(tool, std::move(args));
  }

  fakes::TempDir dir{"xlsx-tool"};
  std::filesystem::path book = dir.path() / "book.xlsx";
  mcp::ServerTool tool = make_xlsx_tool();
};

TEST_F(XlsxToolTest, ListsWorksheetsAndReadsRangesWithFormulas) {
  EXPECT_EQ(run({{"operation", "list_worksheets"}}).text,
            "[\n"
            "    WorksheetInfo {\n        name: \"Data\",\n        index: 0,\n        column_count: 3,\n        row_count: 3,\n    },\n"
            "    WorksheetInfo {\n        name: \"Sheet1\",\n        index: 1,\n        column_count: 2,\n        row_count: 2,\n    },\n"
            "]");
  EXPECT_EQ(run({{"operation", "get_columns"}}).text, "[\n    \"Name\",\n    \"\",\n    \"Total\",\n]");
  EXPECT_EQ(run({{"operation", "get_range"}, {"range", "b2:c2"}}).text,
            "RangeData {\n    start_row: 2,\n    end_row: 2,\n    start_col: 2,\n    end_col: 3,\n    values: [\n"
            "        [\n"
            "            CellValue {\n                value: \"3\",\n                formula: None,\n            },\n"
            "            CellValue {\n                value: \"6\",\n                formula: Some(\n                    \"B2*2\",\n"
            "                ),\n            },\n"
            "        ],\n    ],\n}");
  EXPECT_EQ(run({{"operation", "get_cell"}, {"row", 3}, {"col", 2}}).text,
            "CellValue {\n    value: \"2.5\",\n    formula: None,\n}");
  EXPECT_EQ(run({{"operation", "get_cell"}, {"row", 1}, {"col", 2}}).text, "Cell not found");
  EXPECT_EQ(run({{"operation", "get_cell"}, {"worksheet", "Sheet1"}, {"row", 2}, {"col", 2}}).text,
            "CellValue {\n    value: \"TRUE\",\n    formula: None,\n}");
}

TEST_F(XlsxToolTest, FindsTextWithAndWithoutCase) {
  EXPECT_EQ(run({{"operation", "find_text"}, {"search_text", "total"}}).text,
            "Found matches at: [\n    (\n        1,\n        3,\n    ),\n    (\n        3,\n        1,\n    ),\n]");
  EXPECT_EQ(run({{"operation", "find_text"}, {"search_text", "total"}, {"case_sensitive", true}}).text,
            "Found matches at: []");
}

TEST_F(XlsxToolTest, RangeTextsAndBounds) {
  struct Case {
    const char* range;
    const char* message;
  };
  for (const Case& c : {
           Case{"B2:A1", "Range start must not follow range end"},
           Case{"A1", "Invalid range format. Expected format: 'A1:B10'"},
           Case{"A1:B2:C3", "Invalid range format. Expected format: 'A1:B10'"},
           Case{"A0:B2", "Row must be between 1 and 1048576"},
           Case{"1:2", "Column must be between 1 and 16384"},
           Case{"A 1:B2", "Invalid character in cell reference"},
           Case{"$A$1:B2", "Invalid character in cell reference"},
           Case{"1A:B2", "Invalid cell reference format"},
           Case{"ÄA1:B2", "Invalid column letter"},
           Case{"A99999999999:B2", "Invalid row number"},
           Case{"A1:CW1000", "Range contains 101000 cells; maximum is 100000"},
       }) {
    testing::Answer a = run({{"operation", "get_range"}, {"range", c.range}});
    EXPECT_FALSE(a.ok) << c.range;
    EXPECT_EQ(a.code, -32603) << c.range;
    EXPECT_EQ(a.text, c.message) << c.range;
  }
  EXPECT_TRUE(run({{"operation", "get_range"}, {"range", "A1:CV1000"}}).ok);
}

TEST_F(XlsxToolTest, UpdatesOneCellAndKeepsEverythingElse) {
  auto before = testing::parts_of(book);
  struct Case {
    int col;
    const char* value;
  };
  for (const Case& c : {Case{3, "true"}, Case{4, "12.50"}, Case{5, "007"}, Case{6, "abc"}, Case{7, "#n/a"},
                        Case{8, "tab\there\x01"}})
    ASSERT_TRUE(run({{"operation", "update_cell"}, {"row", 1}, {"col", c.col}, {"value", c.value}}).ok) << c.value;
  EXPECT_EQ(run({{"operation", "update_cell"}, {"row", 1}, {"col", 1}, {"value", ""}}).text,
            "Updated cell (1, 1) to '' in worksheet 'Sheet1'");
  // The formula cell of the other worksheet becomes a plain number.
  EXPECT_EQ(run({{"operation", "update_cell"}, {"worksheet", "Data"}, {"row", 2}, {"col", 3}, {"value", "42"}}).text,
            "Updated cell (2, 3) to '42' in worksheet 'Data'");

  Json read = testing::node_json({"read-xlsx", book.string()});
  const Json& sheet1 = read["Sheet1"];
  EXPECT_FALSE(sheet1.contains("A1"));
  EXPECT_EQ(sheet1["B2"]["value"], true);
  EXPECT_EQ(sheet1["C1"]["value"], true);
  EXPECT_EQ(sheet1["D1"]["value"], 12.5);
  EXPECT_EQ(sheet1["E1"]["value"], 7);
  EXPECT_EQ(sheet1["F1"]["value"], "abc");
  EXPECT_EQ(sheet1["G1"]["value"], Json({{"error", "#N/A"}}));
  // A control character XML cannot hold is left out, so the file still opens.
  EXPECT_EQ(sheet1["H1"]["value"], "tab\there");
  const Json& data = read["Data"];
  EXPECT_EQ(data["C2"]["value"], 42);
  EXPECT_TRUE(data["C2"]["formula"].is_null());
  EXPECT_EQ(data["B3"]["value"], 2.5);
  EXPECT_TRUE(data["B3"]["bold"]);
  EXPECT_EQ(data["B3"]["fill"], "FF00FF00");

  // Only the two worksheets' parts changed; styles, shared strings and the
  // workbook are the same bytes.
  auto changed = testing::changed_parts(before, testing::parts_of(book));
  EXPECT_EQ(changed, (std::vector<std::string>{"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
}

TEST_F(XlsxToolTest, FailedUpdatesLeaveTheFileAsItWas) {
  std::string before = fakes::read_file(book);
  struct Case {
    Json args;
    int code;
    const char* message;
  };
  for (const Case& c : {
           Case{{{"operation", "update_cell"}, {"row", 0}, {"col", 1}, {"value", "x"}}, -32603,
                "Row must be between 1 and 1048576"},
           Case{{{"operation", "update_cell"}, {"row", 1}, {"col", 16385}, {"value", "x"}}, -32603,
                "Column must be between 1 and 16384"},
           Case{{{"operation", "update_cell"}, {"worksheet", "Nope"}, {"row", 1}, {"col", 1}, {"value", "x"}}, -32603,
                "Worksheet not found"},
           Case{{{"operation", "update_cell"}, {"row", 1}, {"col", 1}}, -32602, "Missing 'value' parameter"},
           Case{{{"operation", "get_cell"}, {"row", 1}}, -32602, "Missing 'col' parameter"},
           Case{{{"operation", "get_range"}}, -32602, "Missing 'range' parameter"},
           Case{{{"operation", "find_text"}}, -32602, "Missing 'search_text' parameter"},
           Case{{{"operation", "get_columns"}, {"worksheet", "data"}}, -32603, "Worksheet not found"},
       }) {
    testing::Answer a = run(c.args);
    EXPECT_EQ(a.code, c.code) << c.args.dump();
    EXPECT_EQ(a.text, c.message) << c.args.dump();
  }
  EXPECT_EQ(fakes::read_file(book), before);
  testing::Answer bad = run({{"operation", "sort"}});
  EXPECT_EQ(bad.code, -32602);
}

TEST_F(XlsxToolTest, MissingAndDamagedFilesAreReadFailures) {
  fakes::write_file(dir.path() / "text.xlsx", "not a workbook");
  for (const char* name : {"missing.xlsx", "text.xlsx"})
    for (const char* operation : {"list_worksheets", "save"}) {
      testing::Answer a = call(tool, {{"path", (dir.path() / name).string()}, {"operation", operation}});
      EXPECT_EQ(a.text, "Failed to read Excel file") << name << " " << operation;
      EXPECT_EQ(a.code, -32603);
    }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.xlsx"));
  std::string before = fakes::read_file(book);
  EXPECT_EQ(run({{"operation", "save"}}).text, "File saved successfully.");
  EXPECT_EQ(fakes::read_file(book), before);
}

// A workbook as some writers leave it: rows and cells without references
// (placed after the one before), a formula listed in the calculation chain.
std::string handmade_workbook() {
  auto pkg = office::ZipPackage::create().value();
  auto put = [&](const char* name, std::string text) { ASSERT_TRUE(pkg.put(name, std::move(text))); };
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rels = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
  const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  put("[Content_Types].xml",
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
      R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
      R"(<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>)");
  put("_rels/.rels", "<Relationships " + rels + R"(><Relationship Id="rId1" Type=")" + type +
                         R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  put("xl/workbook.xml", "<workbook " + ns +
                             R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                             R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)");
  put("xl/_rels/workbook.xml.rels", "<Relationships " + rels + R"(><Relationship Id="rId1" Type=")" + type +
                                        R"(worksheet" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="rId2" Type=")" +
                                        type + R"(calcChain" Target="calcChain.xml"/></Relationships>)");
  put("xl/worksheets/sheet1.xml", "<worksheet " + ns +
                                      R"(><sheetData><row><c t="inlineStr"><is><r><t>a</t></r><r><t>b</t></r></is></c><c><v>2.50</v></c>)"
                                      R"(<c r="D1"><f t="shared" ref="D1:D3" si="0">B1+$B$1</f><v>5</v></c></row>)"
                                      R"(<row r="3"><c r="B3"><f>B1*2</f><v>5</v></c><c r="D3"><f t="shared" si="0"/><v>10</v></c></row>)"
                                      R"(</sheetData></worksheet>)");
  put("xl/calcChain.xml", "<calcChain " + ns + R"(><c r="B3" i="1"/></calcChain>)");
  return std::move(pkg).finish().value();
}

TEST(XlsxToolHandmade, ImplicitPositionsAndTheCalculationChain) {
  fakes::TempDir dir("xlsx-handmade");
  std::filesystem::path book = dir.path() / "hand.xlsx";
  fakes::write_file(book, handmade_workbook());
  mcp::ServerTool tool = make_xlsx_tool();
  auto run = [&](Json args) {
    args["path"] = book.string();
    return call(tool, std::move(args));
  };
  EXPECT_EQ(run({{"operation", "find_text"}, {"search_text", "ab"}}).text,
            "Found matches at: [\n    (\n        1,\n        1,\n    ),\n]");
  EXPECT_EQ(run({{"operation", "get_cell"}, {"row", 1}, {"col", 2}}).text,
            "CellValue {\n    value: \"2.5\",\n    formula: None,\n}");
  EXPECT_EQ(run({{"operation", "get_cell"}, {"row", 3}, {"col", 2}}).text,
            "CellValue {\n    value: \"5\",\n    formula: Some(\n        \"B1*2\",\n    ),\n}");

  ASSERT_TRUE(run({{"operation", "update_cell"}, {"row", 1}, {"col", 1}, {"value", "x"}}).ok);
  ASSERT_TRUE(run({{"operation", "update_cell"}, {"row", 2}, {"col", 2}, {"value", "4"}}).ok);
  ASSERT_TRUE(run({{"operation", "update_cell"}, {"row", 1}, {"col", 3}, {"value", "c"}}).ok);
  ASSERT_TRUE(run({{"operation", "update_cell"}, {"row", 3}, {"col", 2}, {"value", "7"}}).ok);
  // D1 held the formula D3 shares; D3 keeps it, moved to its own row.
  ASSERT_TRUE(run({{"operation", "update_cell"}, {"row", 1}, {"col", 4}, {"value", "0"}}).ok);
  EXPECT_EQ(run({{"operation", "get_cell"}, {"row", 3}, {"col", 4}}).text,
            "CellValue {\n    value: \"10\",\n    formula: Some(\n        \"B3+$B$1\",\n    ),\n}");

  Json read = testing::node_json({"read-xlsx", book.string()});
  EXPECT_EQ(read["Sheet1"], Json::parse(R"({
    "A1": {"value": "x", "formula": null, "bold": false, "fill": null},
    "B1": {"value": 2.5, "formula": null, "bold": false, "fill": null},
    "C1": {"value": "c", "formula": null, "bold": false, "fill": null},
    "D1": {"value": 0, "formula": null, "bold": false, "fill": null},
    "B2": {"value": 4, "formula": null, "bold": false, "fill": null},
    "B3": {"value": 7, "formula": null, "bold": false, "fill": null},
    "D3": {"value": {"formula": "B3+$B$1", "result": 10}, "formula": "B3+$B$1", "bold": false, "fill": null}})"));
  // The dropped formula's entry left the calculation chain.
  auto parts = testing::parts_of(book);
  EXPECT_EQ(parts["xl/calcChain.xml"].find("B3"), std::string::npos) << parts["xl/calcChain.xml"];
}

// A workbook of one worksheet whose part is `sheet`, with the shared strings
// "one" and "two" (in two runs).
std::string one_sheet_workbook(std::string sheet) {
  auto pkg = office::ZipPackage::create().value();
  auto put = [&](const char* name, std::string text) { ASSERT_TRUE(pkg.put(name, std::move(text))); };
  const std::string rels = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
  const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  put("_rels/.rels", "<Relationships " + rels + R"(><Relationship Id="rId1" Type=")" + type +
                         R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  put("xl/workbook.xml",
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
      R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)");
  put("xl/_rels/workbook.xml.rels", "<Relationships " + rels + R"(><Relationship Id="rId1" Type=")" + type +
                                        R"(worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type=")" +
                                        type + R"(sharedStrings" Target="sharedStrings.xml"/></Relationships>)");
  put("xl/sharedStrings.xml", R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                              R"(<si><t>one</t></si><si><r><t>t</t></r><r><t>wo</t></r></si></sst>)");
  put("xl/worksheets/sheet1.xml", std::move(sheet));
  return std::move(pkg).finish().value();
}

// The stored cells as "B2=value" or "B2=value[formula]", or why they could
// not be read.
std::string stored_cells(std::string sheet) {
  auto book = xlsx::Workbook::read(one_sheet_workbook(std::move(sheet)));
  if (!book) return "open: " + book.error().message();
  auto cells = book->cells(0);
  if (!cells) return "error";
  std::string out;
  for (const xlsx::StoredCell& c : **cells) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", xlsx::cell_name(c.position.row, c.position.col), c.value);
    if (!c.formula.empty()) out += fmt::format("[{}]", c.formula);
  }
  return out;
}

// Texts that need escapes, among and after plain ones, in a range.
TEST(XlsxToolHandmade, RangeTextsWithEscapes) {
  fakes::TempDir dir("xlsx-escapes");
  std::filesystem::path book = dir.path() / "escapes.xlsx";
  fakes::write_file(book, one_sheet_workbook(
                              R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                              "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"str\"><v>say &quot;hi&quot;\nnew \xC3\xA9</v></c>"
                              "<c r=\"C1\" t=\"str\"><f>\"a\"&amp;B1</f><v>x</v></c><c r=\"E1\"><v>2</v></c></row>"
                              "</sheetData></worksheet>"));
  mcp::ServerTool tool = make_xlsx_tool();
  EXPECT_EQ(call(tool, {{"path", book.string()}, {"operation", "get_range"}, {"range", "A1:E1"}}).text,
            "RangeData {\n    start_row: 1,\n    end_row: 1,\n    start_col: 1,\n    end_col: 5,\n    values: [\n        [\n"
            "            CellValue {\n                value: \"1\",\n                formula: None,\n            },\n"
            "            CellValue {\n                value: \"say \\\"hi\\\"\\nnew \xC3\xA9\",\n                formula: None,\n            },\n"
            "            CellValue {\n                value: \"x\",\n                formula: Some(\n                    \"\\\"a\\\"&B1\",\n"
            "                ),\n            },\n"
            "            CellValue {\n                value: \"\",\n                formula: None,\n            },\n"
            "            CellValue {\n                value: \"2\",\n                formula: None,\n            },\n"
            "        ],\n    ],\n}");
}

// What the one pass hands on for `xml`, or "declined", with the part
// arriving `piece` bytes at a time (0: all at once).
std::string scanned(const std::string& xml, std::size_t piece) {
  std::string out;
  std::deque<std::string> decoded;
  auto sink = [](void* context, const xlsx::ScannedCell& c) {
    *static_cast<std::string*>(context) +=
        fmt::format("{},{} t={} v{}={} f{}={};", c.position.row, c.position.col, c.type, c.has_value, c.value,
                    c.has_formula, c.formula);
  };
  if (piece == 0) return xlsx::scan_sheet_cells(xml, decoded, sink, &out) ? out : "declined";
  struct Feed {
    std::size_t size, piece, ready;
  } feed{xml.size(), piece, std::min(piece, xml.size())};
  xlsx::ArrivingBytes more{[](void* context, std::size_t want) {
                             auto& f = *static_cast<Feed*>(context);
                             f.ready = std::min(f.size, std::max(want, f.ready + f.piece));
                             return f.ready;
                           },
                           &feed};
  return xlsx::scan_sheet_cells(xml, feed.ready, more, decoded, sink, &out) ? out : "declined";
}

TEST(XlsxWorksheetCells, ReadAlikeWhateverFormThePartTakes) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  auto sheet = [&](std::string rows) { return "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>"; };
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<x>";
  for (int i = 0; i < 300; ++i) deep += "</x>";
  struct Case {
    const char* what;
    std::string xml;
    std::string cells;
  } cases[] = {
      {"value kinds and predefined entities",
       sheet(R"(<row r="2"><c r="B2" t="s"><v>1</v></c><c r="C2"><f>SUM(A1:B1)&amp;"&lt;&gt;&quot;&apos;"</f><v>3.50</v></c>)"
             R"(<c r="D2" t="b"><v>1</v></c><c r="E2" t="e"><v>#N/A</v></c><c r="F2" s="1"/><c r="G2"><v>1E-3</v></c></row>)"),
       R"(B2=two C2=3.5[SUM(A1:B1)&"<>"'"] D2=TRUE E2=#N/A G2=0.001)"},
      {"prefixes, comments, instructions, white space, the last value, a second sheetData",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><!-- a -->)"
       "<x:sheetData>\n  <x:row r='1' ><!-- b --><x:c r=\"A1\" ><x:v> 7 </x:v></x:c><?keep this?>"
       R"(<x:c><x:v>8</x:v><x:v>9</x:v></x:c></x:row><x:row><x:c t="s"><x:v>0</x:v></x:c></x:row></x:sheetData >)"
       R"(<x:sheetData><x:row r="5"><x:c r="A5"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet><!-- end -->)",
       "A1= 7  B1=9 A2=one"},
      {"empty values, formulas alone, cells outside a row's children",
       sheet(R"(<row r="1"><c r="A1"><v/></c><c r="B1"><f>A1</f></c><ext><c r="C1"><v>5</v></c></ext></row>)"),
       "A1= B1=[A1]"},
      {"forms the full parser reads",
       sheet(R"(<row r="1"><c r="A1" t="str"><v><![CDATA[a<b]]></v></c><c r="B1" t="str"><v>&#65;&#x42;</v></c>)"
             R"(<c r="C1" t="inlineStr"><is><t>in</t></is></c><c r="D1" t="str"><v>x<!-- y -->z</v></c></row>)"),
       "A1=a<b B1=AB C1=in D1=x"},
      {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + sheet("<row><c t=\"str\"><v>caf\xE9</v></c></row>"),
       "A1=caf\xC3\xA9"},
      {"mismatched tags", sheet(R"(<row r="1"><c r="A1"><v>1</c></row>)"), "error"},
      {"an unclosed part", "<worksheet " + ns + R"(><sheetData><row r="1"><c r="A1"><v>1</v></c>)", "error"},
      {"a processing instruction without its end", sheet(R"(<row r="1"><?pi><c r="A1"><v>1</v></c><?x?></row>)"),
       "error"},
      {"past the depth cap", sheet(R"(<row r="1"><c r="A1"><v>1</v>)" + deep + "</c></row>"), "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_cells(c.xml), c.cells) << c.what;
}

// Worksheets put together at random from the forms writers use, a quarter of
// them then broken, read once as they are and once behind a document type,
// which only the full parser takes: both must give the same cells or both
// fail.
TEST(XlsxWorksheetCells, OnePassAgreesWithTheFullParser) {
  std::mt19937 rng(7);
  auto pick = [&](std::initializer_list<std::string> choices) { return *(choices.begin() + rng() % choices.size()); };
  for (int round = 0; round < 600; ++round) {
    const std::string p = pick({"", "x:"});
    auto open = [&](const std::string& name) { return "<" + p + name; };
    auto close = [&](const std::string& name) { return "</" + p + name + pick({">", " >"}); };
    std::string rows;
    for (int r = 0, n = static_cast<int>(rng() % 4); r < n; ++r) {
      rows += open("row") + pick({"", " r=\"2\"", " r='3'", " r=\"\"", " r=\"1\" r=\"9\"", " spans=\"1:3\""}) + ">";
      for (int c = 0, m = static_cast<int>(rng() % 4); c < m; ++c) {
        rows += pick({"", "<!-- c -->", " ", "\n", "<?pi?>",
                      open("ext>") + open("c r=\"Z9\">") + open("v>1") + close("v") + close("c") + close("ext")});
        std::string attributes = pick({"", " r=\"B2\"", " r=\"b3\"", " r=\"A0\"", " r='C1'", " r=\"1A\""}) +
                                 pick({"", " t=\"s\"", " t=\"b\"", " t=\"e\"", " t=\"str\"", " t=\"n\"", " t='s'"}) +
                                 pick({"", " s=\"3\""});
        if (rng() % 6 == 0) {
          rows += open("c") + attributes + "/>";
          continue;
        }
        rows += open("c") + attributes + ">";
        for (int k = 0, parts = static_cast<int>(rng() % 3); k < parts; ++k) {
          std::string tag = pick({"v", "f", "v"});
          if (rng() % 5 == 0) {
            rows += open(tag) + "/>";
            continue;
          }
          rows += open(tag) + ">" +
                  pick({"0", "1", "2.50", "1e3", " 7 ", "a&amp;b", "&lt;&gt;", "-0", "007", "x", "", "#N/A",
                        "1.0000000000000002", "123456789012345678"}) +
                  close(tag);
        }
        rows += close("c");
      }
      rows += close("row");
    }
    std::string ns = p.empty() ? R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")"
                               : R"(xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
    std::string body = open("worksheet ") + ns + ">" + pick({"", open("dimension ref=\"A1\"/>")}) + open("sheetData>") +
                       rows + close("sheetData") + close("worksheet");
    if (rng() % 4 == 0) body.erase(rng() % body.size(), 1 + rng() % 3);
    std::string declaration =
        pick({"", "\xEF\xBB\xBF", R"(<?xml version="1.0"?>)", "<?xml version='1.0' encoding='utf-8'?>",
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"});
    ASSERT_EQ(stored_cells(declaration + body), stored_cells(declaration + "<!DOCTYPE worksheet>" + body))
        << declaration + body;
    // Read as it arrives, in pieces that split every token somewhere, the
    // part gives what it gives whole.
    const std::string whole = scanned(declaration + body, 0);
    for (std::size_t piece : {1, 2, 5}) ASSERT_EQ(scanned(declaration + body, piece), whole) << piece << ": " << declaration + body;
  }
}

// A worksheet part large enough to be inflated beside the pass that reads
// it: the cells come out as the full parser reads them, and damage to its
// compressed bytes is an error, not a part of the cells.
TEST(XlsxWorksheetCells, LargePartsReadAsTheyInflate) {
  std::string rows;
  for (int r = 1; r <= 600; ++r) {
    rows += fmt::format("<row r=\"{}\">", r);
    for (int c = 1; c <= 60; ++c) {
      std::string ref = xlsx::cell_name(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
      switch ((r + c) % 7) {
        case 0: rows += fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, c % 2); break;
        case 1: rows += fmt::format(R"(<c r="{}" s="2"><f>A{}*2</f><v>{}.50</v></c>)", ref, r, c); break;
        case 2: rows += fmt::format(R"(<c r="{}" t="str"><v>a&amp;b {}</v></c>)", ref, c); break;
        case 3: rows += fmt::format(R"(<c r="{}" s="1"/>)", ref); break;
        case 4: rows += fmt::format("<c>\n  <v>{}</v>\n</c><!-- {} -->", r * c, c); break;
        case 5: rows += fmt::format(R"(<c r="{}" t="b"><v>1</v></c>)", ref); break;
        default: rows += fmt::format(R"(<c r="{}"><v>1E-{}</v></c>)", ref, c % 4); break;
      }
    }
    rows += "</row>";
  }
  const std::string body = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                           rows + "</sheetData></worksheet>";
  ASSERT_GT(body.size(), 1u << 20);
  const std::string cells = stored_cells(body);
  EXPECT_EQ(cells.substr(0, 22), "A1=a&b 1 C1=3 D1=TRUE ");
  EXPECT_TRUE(cells == stored_cells("<!DOCTYPE worksheet>" + body)) << cells.size();

  // One byte of the sheet's compressed data, or its stated checksum (in
  // the entry's local header and in the central directory), changed:
  // whatever it inflates to, the size or the checksum gives it away.
  const std::string small = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                            R"(<row r="1"><c r="A1"><v>12345</v></c><c r="B1" t="s"><v>0</v></c></row></sheetData></worksheet>)";
  const std::string name = "xl/worksheets/sheet1.xml";
  auto data_byte = [&](std::string& package) {
    auto at = package.find(name);
    auto extra = static_cast<unsigned char>(package[at - 2]) | static_cast<unsigned char>(package[at - 1]) << 8;
    package[at + name.size() + extra + 8] ^= 0x55;
  };
  auto checksum = [&](std::string& package) {
    auto local = package.find(name);
    auto central = package.find(name, local + 1);
    package[local - 16] ^= 0x55;
    package[central - 30] ^= 0x55;
  };
  const std::pair<const char*, std::function<void(std::string&)>> damages[] = {{"data", data_byte},
                                                                                {"checksum", checksum}};
  for (const std::string* sheet : {&small, &body})
    for (const auto& [what, damage] : damages) {
      std::string package = one_sheet_workbook(*sheet);
      damage(package);
      auto book = xlsx::Workbook::read(std::move(package));
      ASSERT_TRUE(book) << book.error().message();
      EXPECT_FALSE(book->cells(0)) << what << " " << sheet->size();
    }
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller
