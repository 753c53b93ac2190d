// PDF files as users and their programs write them: any bytes open or fail,
// and an open document gives its page texts and images without failing on
// damaged pages, each image with the extension its data is written under.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "mcp_servers/computercontroller/pdf/pdf_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex::mcp_servers::computercontroller::pdf;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto doc = PdfDocument::open(bytes);
  if (!doc) return 0;
  (void)doc->page_texts();
  (void)doc->for_each_image([&](PdfImage& image) -> nuvex::base::Result<void> {
    NUVEX_FUZZ_CHECK(!image.extension.empty() && image.page >= 1, bytes);
    if (image.extension == ".png") NUVEX_FUZZ_CHECK(image.data.starts_with("\x89PNG"), bytes);
    return {};
  });
  return 0;
}
