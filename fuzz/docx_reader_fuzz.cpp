// Word documents as users and their programs write them: any bytes open or
// fail, and a document that opens takes a paragraph and reads back with it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "mcp_servers/computercontroller/docx/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nuvex::mcp_servers::computercontroller::docx::DocxDocument;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto doc = DocxDocument::open(bytes);
  if (!doc) return 0;
  const std::size_t before = doc->paragraphs().size();
  doc->append_lines("fuzz line", std::nullopt, std::nullopt);
  (void)doc->replace_paragraphs("fuzz line", "replaced", std::nullopt);
  auto written = std::move(*doc).finish();
  if (!written) return 0;
  auto again = DocxDocument::open(*written);
  NUVEX_FUZZ_CHECK(again.has_value(), bytes);
  auto paragraphs = again->paragraphs();
  NUVEX_FUZZ_CHECK(paragraphs.size() == before + 1, bytes);
  NUVEX_FUZZ_CHECK(paragraphs.back().text == "replaced", bytes);
  return 0;
}
