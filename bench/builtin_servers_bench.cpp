// The built-in servers' hot paths beside their bare floors.
//
// Spreadsheet tool: `get_range` of 100,000 cells (A1:CV1000) through the
// whole tool call (file read, package, shared strings, worksheet, the
// result text) beside a bare pugixml parse of the same worksheet XML held in
// memory, and beside inflating that part and parsing it (the floor any
// reader of the file pays).
//
// Visualiser: its largest page, Mermaid (over 3 MB, nearly all library), as
// the server reads it (template filled, tile template set, wrapped as a
// resources/read answer) beside a bare copy of the same texts into one
// string.
//
// The ratios are printed last; the machine's load moves single runs, so run
// it with --benchmark_repetitions=5 for medians.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/file.hpp"
#include "mcp_servers/autovisualiser/assets.hpp"
#include "mcp_servers/autovisualiser/server.hpp"
#include "mcp_servers/computercontroller/office/zip_package.hpp"
#include "mcp_servers/computercontroller/xlsx/cell_reference.hpp"
#include "mcp_servers/computercontroller/xlsx/workbook.hpp"
#include "mcp_servers/computercontroller/xlsx/xlsx_tool.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace autovisualiser = nuvex::mcp_servers::autovisualiser;
namespace office = nuvex::mcp_servers::computercontroller::office;
namespace xlsx = nuvex::mcp_servers::computercontroller::xlsx;

constexpr int kRows = 1000;
constexpr int kCols = 100;

// Every other cell a shared string (of 1,000 distinct ones), the rest
// numbers, a tenth of them styled: the mix a report export holds.
std::string sheet_xml() {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:CV1000"/><sheetData>)";
  for (int r = 1; r <= kRows; ++r) {
    out += fmt::format(R"(<row r="{}" spans="1:{}">)", r, kCols);
    for (int c = 1; c <= kCols; ++c) {
      std::string ref = xlsx::cell_name(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c));
      const char* style = (r * c) % 10 == 0 ? R"( s="1")" : "";
      if (c % 2) out += fmt::format(R"(<c r="{}"{} t="s"><v>{}</v></c>)", ref, style, (r * kCols + c) % 1000);
      else out += fmt::format(R"(<c r="{}"{}><v>{}.25</v></c>)", ref, style, r * c);
    }
    out += "</row>";
  }
  return out + "</sheetData></worksheet>";
}

std::string shared_strings_xml() {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="1000" uniqueCount="1000">)";
  for (int i = 0; i < 1000; ++i) out += fmt::format("<si><t>Item number {}</t></si>", i);
  return out + "</sst>";
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path book;
  std::string sheet;
  std::string package;

  Fixture() {
    char pattern[] = "/tmp/builtin-servers-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    book = dir / "big.xlsx";
    sheet = sheet_xml();
    auto pkg = office::ZipPackage::create().value();
    (void)pkg.put("[Content_Types].xml",
                  R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                  R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)"
                  R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
                  R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
                  R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>)");
    (void)pkg.put("_rels/.rels",
                  R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                  R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
    (void)pkg.put("xl/workbook.xml",
                  R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                  R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)");
    (void)pkg.put("xl/_rels/workbook.xml.rels",
                  R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                  R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
                  R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)");
    (void)pkg.put("xl/worksheets/sheet1.xml", sheet);
    (void)pkg.put("xl/sharedStrings.xml", shared_strings_xml());
    package = std::move(pkg).finish().value();
    (void)nuvex::base::write_file_atomically(book, package, nuvex::base::FileMode::UmaskDefault);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GetRange100kCells(benchmark::State& state) {
  auto tool = nuvex::mcp_servers::computercontroller::make_xlsx_tool();
  nuvex::base::Json args = {{"path", fixture().book.string()}, {"operation", "get_range"}, {"range", "A1:CV1000"}};
  nuvex::mcp::ServerRequestContext ctx{nuvex::base::Json(nullptr), {}, nullptr};
  for (auto _ : state) {
    auto result = tool.call(args, ctx);
    if (!result) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_GetRange100kCells)->Unit(benchmark::kMillisecond);

// The workbook's share of the call: opening it and the worksheet's cells,
// without the result text.
void BM_WorkbookCells(benchmark::State& state) {
  for (auto _ : state) {
    auto book = xlsx::Workbook::open(fixture().book).value();
    benchmark::DoNotOptimize(book.cells(0).value()->size());
  }
}
BENCHMARK(BM_WorkbookCells)->Unit(benchmark::kMillisecond);

void BM_BarePugixmlParse(benchmark::State& state) {
  const std::string& sheet = fixture().sheet;
  for (auto _ : state) {
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(sheet.data(), sheet.size()));
  }
}
BENCHMARK(BM_BarePugixmlParse)->Unit(benchmark::kMillisecond);

void BM_BareInflateAndParse(benchmark::State& state) {
  const std::string& package = fixture().package;
  for (auto _ : state) {
    auto pkg = office::ZipPackage::open(package).value();
    std::string sheet = pkg.read("xl/worksheets/sheet1.xml").value();
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(sheet.data(), sheet.size()));
  }
}
BENCHMARK(BM_BareInflateAndParse)->Unit(benchmark::kMillisecond);

std::string_view asset(std::string_view name) {
  for (const auto& a : autovisualiser::asset_files())
    if (a.name == name) return a.text;
  std::fprintf(stderr, "no embedded %.*s\n", static_cast<int>(name.size()), name.data());
  std::exit(1);
}

void BM_MermaidPageRead(benchmark::State& state) {
  nuvex::mcp::ServerDefinition def = autovisualiser::make_server();
  nuvex::mcp::ServerResource* mermaid = nullptr;
  for (auto& r : def.resources)
    if (r.resource["uri"] == "ui://autovisualiser/mermaid") mermaid = &r;
  nuvex::mcp::ServerRequestContext ctx;
  for (auto _ : state) {
    auto read = mermaid->read(ctx);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_MermaidPageRead)->Unit(benchmark::kMicrosecond);

void BM_MermaidAssetsBareCopy(benchmark::State& state) {
  const std::string_view parts[] = {asset("mermaid.html"), asset("mermaid.min.js"), asset("base.css"),
                                    asset("bridge.js")};
  for (auto _ : state) {
    std::size_t size = 0;
    for (auto p : parts) size += p.size();
    std::string page;
    page.reserve(size);
    for (auto p : parts) page.append(p);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_MermaidAssetsBareCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The visualiser makes its cache folder on construction: a throwaway root
  // keeps it out of the user's.
  char root[] = "/tmp/nuvex-builtin-servers-bench.XXXXXX";
  if (!mkdtemp(root)) return 1;
  setenv("NUVEX_PATH_ROOT", root, 1);
  setenv("NUVEX_DISABLE_KEYRING", "1", 1);
  // Every case runs with the heap a server keeps once it has answered a
  // large call (glibc raises its mmap threshold as large blocks are freed,
  // up to 32 MiB): left to move, it made each figure depend on the cases
  // run before it, and a case run after one that left it low paid the page
  // faults of memory mapped anew on every run (the bare parse took 4 ms or
  // 30 ms by the order of the cases).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  nuvex::bench::RatioReporter reporter(
      {{"get_range 100k cells / bare pugixml parse", "BM_GetRange100kCells", "BM_BarePugixmlParse", 2.0},
       {"get_range 100k cells / bare inflate + parse", "BM_GetRange100kCells", "BM_BareInflateAndParse", 2.0},
       {"Mermaid page read / bare copy of its assets", "BM_MermaidPageRead", "BM_MermaidAssetsBareCopy", 2.0}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
