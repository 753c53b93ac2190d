#include "mcp_servers/computercontroller/pdf/pdf_tool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/folder.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "mcp_servers/computercontroller/office/tool_support.hpp"
#include "mcp_servers/computercontroller/pdf/pdf_document.hpp"

namespace nuvex::mcp_servers::computercontroller {

namespace {

namespace codec = base::codec;
using base::Json;
using office::internal_error;
using office::ToolAnswer;
using pdf::PdfDocument;

enum class PdfOperation { ExtractText, ExtractImages };

constexpr std::size_t kMaxKeptName = 128;

inline constexpr auto kOperations = codec::choices<PdfOperation>({
    {"extract_text", PdfOperation::ExtractText},
    {"extract_images", PdfOperation::ExtractImages},
});

base::Result<PdfOperation> from_json(Json& v, base::Tag<PdfOperation>) { return codec::read_choice(kOperations, v); }

struct PdfToolParams {
  std::string path;
  PdfOperation operation = PdfOperation::ExtractText;
};

inline constexpr auto kParamFields = codec::record<PdfToolParams>(
    "PdfToolParams", codec::required("path", &PdfToolParams::path),
    codec::required("operation", &PdfToolParams::operation));

base::Result<PdfToolParams> from_json(Json& v, base::Tag<PdfToolParams>) { return codec::read(kParamFields, v); }

const char* const kDescription = R"(
            Process PDF files to extract text and images.
            Supports operations:
            - extract_text: Extract all text content from the PDF
            - extract_images: Extract and save embedded images to PNG files

            Use this when there is a .pdf file or files that need to be processed.
        )";

Json input_schema() {
  Json choices = Json::array({
      Json{{"description", "Extract all text content from the PDF"}, {"type", "string"}, {"const", "extract_text"}},
      Json{{"description", "Extract and save embedded images to PNG files"}, {"type", "string"}, {"const", "extract_images"}},
  });
  return Json{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
              {"title", "PdfToolParams"},
              {"type", "object"},
              {"properties",
               {{"path", {{"description", "Path to the PDF file"}, {"type", "string"}}},
                {"operation", {{"description", "Operation to perform on the PDF"}, {"$ref", "#/$defs/PdfOperation"}}}}},
              {"required", Json::array({"path", "operation"})},
              {"$defs",
               {{"PdfOperation",
                 {{"description", "Parameters for the pdf_tool\nEnum for operation parameter in pdf_tool"},
                  {"oneOf", std::move(choices)}}}}}};
}

base::Expected<PdfDocument, mcp::ErrorData> open_pdf(const std::string& path) {
  auto bytes = office::read_bounded(path, pdf::kMaxFileBytes);
  if (!bytes) return internal_error("Failed to open PDF file: " + bytes.error().message());
  if (!*bytes) return internal_error(fmt::format("Failed to open PDF file: the file is larger than {} bytes", pdf::kMaxFileBytes));
  auto doc = PdfDocument::open(std::move(**bytes));
  if (!doc) return internal_error("Failed to open PDF file: " + doc.error().message());
  return std::move(*doc);
}

ToolAnswer extract_text(const std::string& path) {
  PdfDocument doc = NUVEX_TRY(open_pdf(path));
  auto pages = doc.page_texts();
  if (!pages) return internal_error("Failed to open PDF file: " + pages.error().message());
  std::string text;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    std::string_view page = (*pages)[i];
    // The reader ends a page with a form feed or line breaks; the frame
    // gives each page one line break of its own.
    while (!page.empty() && (page.back() == '\f' || page.back() == '\n' || page.back() == '\r')) page.remove_suffix(1);
    text += fmt::format("Page {}:\n", i + 1);
    text += page;
    text += '\n';
  }
  if (base::trim_white_space(text).empty()) return office::text_result("No text found in PDF");
  return office::text_result("Extracted text from PDF:\n\n" + text);
}

std::string system_reason(int error) { return std::error_code(error, std::generic_category()).message(); }

ToolAnswer extract_images(const std::string& path, const std::filesystem::path& cache_dir) {
  PdfDocument doc = NUVEX_TRY(open_pdf(path));
  std::filesystem::path folder = cache_dir / "pdf_images";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return internal_error("Failed to create image cache directory: " + ec.message());
  // Every image is created below this one opened folder, never through a
  // link, whatever its name or the folder's path does meanwhile.
  auto dir = base::open_folder(folder);
  if (!dir) return internal_error("Failed to create image cache directory: " + dir.error().message());

  std::vector<std::string> lines;
  auto saved = doc.for_each_image([&](pdf::PdfImage& image) -> base::Result<void> {
    std::string name = pdf_image_file_name(image.page, image.object_id, image.resource_name, image.extension);
    // A file of that name is replaced, not written through: an existing
    // link or hard link is unlinked first and the new file is created anew.
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return base::fail("Failed to write image: " + system_reason(errno));
    auto file = base::open_at(dir->get(), name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file) return base::fail("Failed to write image: " + file.error().message());
    if (int error = base::write_all(file->get(), image.data); error != 0)
      return base::fail("Failed to write image: " + system_reason(error));
    lines.push_back(fmt::format("Saved image to: {} ({}x{}, {} bits per component)", (folder / name).string(),
                                image.width, image.height, image.bits_per_component));
    return {};
  });
  if (!saved) {
    const std::string& message = saved.error().message();
    if (message.starts_with("the image stream inflates")) return internal_error("Failed to open PDF file: " + message);
    return internal_error(message);
  }
  if (lines.empty()) return office::text_result("No images found in PDF");
  std::string out = fmt::format("Found {} images:\n", lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return office::text_result(std::move(out));
}

}  // namespace

std::string pdf_image_file_name(int page, int object_id, std::string_view resource_name, std::string_view extension) {
  std::string kept;
  for (char c : resource_name) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-';
    if (safe) kept += c;
  }
  std::size_t dots = kept.find_first_not_of('.');
  kept.erase(0, dots == std::string::npos ? kept.size() : dots);
  // A name may be longer than a file name can be.
  if (kept.size() > kMaxKeptName) kept.resize(kMaxKeptName);
  return fmt::format("page{}_obj{}_{}{}", page, object_id, kept, extension);
}

mcp::ServerTool make_pdf_tool(std::filesystem::path cache_dir) {
  mcp::ServerTool tool;
  tool.tool.name = "pdf_tool";
  tool.tool.description = kDescription;
  tool.tool.input_schema = input_schema();
  tool.call = [cache_dir = std::move(cache_dir)](const Json& arguments, mcp::ServerRequestContext&) -> ToolAnswer {
    auto params = office::read_arguments<PdfToolParams>(arguments);
    if (!params) return std::unexpected(params.error());
    if (params->operation == PdfOperation::ExtractText) return extract_text(params->path);
    return extract_images(params->path, cache_dir);
  };
  return tool;
}

}  // namespace nuvex::mcp_servers::computercontroller
