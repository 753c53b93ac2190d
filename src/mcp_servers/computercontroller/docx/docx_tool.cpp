#include "mcp_servers/computercontroller/docx/docx_tool.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "mcp_servers/computercontroller/docx/document.hpp"
#include "mcp_servers/computercontroller/office/image.hpp"
#include "mcp_servers/computercontroller/office/tool_support.hpp"
#include "mcp_servers/computercontroller/office/zip_package.hpp"

namespace nuvex::mcp_servers::computercontroller {

namespace {

namespace codec = base::codec;
using base::Json;
using docx::Alignment;
using docx::DocxDocument;
using docx::DocxStyle;
using office::internal_error;
using office::invalid_params;
using office::ToolAnswer;

enum class DocxOperation { ExtractText, UpdateDoc };
enum class DocxUpdateMode { Append, Replace, Structured, AddImage };

inline constexpr auto kOperations = codec::choices<DocxOperation>({
    {"extract_text", DocxOperation::ExtractText},
    {"update_doc", DocxOperation::UpdateDoc},
});
inline constexpr auto kModes = codec::choices<DocxUpdateMode>({
    {"append", DocxUpdateMode::Append},
    {"replace", DocxUpdateMode::Replace},
    {"structured", DocxUpdateMode::Structured},
    {"add_image", DocxUpdateMode::AddImage},
});
inline constexpr auto kAlignments = codec::choices<Alignment>({
    {"left", Alignment::Left},
    {"center", Alignment::Center},
    {"right", Alignment::Right},
    {"justified", Alignment::Justified},
});

base::Result<DocxOperation> from_json(Json& v, base::Tag<DocxOperation>) { return codec::read_choice(kOperations, v); }
base::Result<DocxUpdateMode> from_json(Json& v, base::Tag<DocxUpdateMode>) { return codec::read_choice(kModes, v); }

struct DocxTextStyle {
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> underline;
  std::optional<std::uint32_t> size;
  std::optional<std::string> color;
  std::optional<Alignment> alignment;
};

struct DocxUpdateParams {
  DocxUpdateMode mode = DocxUpdateMode::Append;
  std::optional<std::string> old_text;
  std::optional<std::string> level;
  std::optional<std::string> image_path;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<DocxTextStyle> style;
};

struct DocxToolParams {
  std::string path;
  DocxOperation operation = DocxOperation::ExtractText;
  std::optional<std::string> content;
  std::optional<DocxUpdateParams> params;
};

inline constexpr auto kStyleFields = codec::record<DocxTextStyle>(
    "DocxTextStyle", codec::optional("bold", &DocxTextStyle::bold), codec::optional("italic", &DocxTextStyle::italic),
    codec::optional("underline", &DocxTextStyle::underline), codec::optional("size", &DocxTextStyle::size),
    codec::optional("color", &DocxTextStyle::color), codec::optional("alignment", &DocxTextStyle::alignment));
inline constexpr auto kUpdateFields = codec::record<DocxUpdateParams>(
    "DocxUpdateParams", codec::defaulted("mode", &DocxUpdateParams::mode),
    codec::optional("old_text", &DocxUpdateParams::old_text), codec::optional("level", &DocxUpdateParams::level),
    codec::optional("image_path", &DocxUpdateParams::image_path), codec::optional("width", &DocxUpdateParams::width),
    codec::optional("height", &DocxUpdateParams::height), codec::optional("style", &DocxUpdateParams::style));
inline constexpr auto kParamFields = codec::record<DocxToolParams>(
    "DocxToolParams", codec::required("path", &DocxToolParams::path),
    codec::required("operation", &DocxToolParams::operation), codec::optional("content", &DocxToolParams::content),
    codec::optional("params", &DocxToolParams::params));

}  // namespace

}  // namespace nuvex::mcp_servers::computercontroller

namespace nuvex::mcp_servers::computercontroller::docx {
base::Result<Alignment> from_json(base::Json& v, base::Tag<Alignment>) {
  return base::codec::read_choice(kAlignments, v);
}
}  // namespace nuvex::mcp_servers::computercontroller::docx

namespace nuvex::mcp_servers::computercontroller {

namespace {

base::Result<DocxTextStyle> from_json(Json& v, base::Tag<DocxTextStyle>) { return codec::read(kStyleFields, v); }
base::Result<DocxUpdateParams> from_json(Json& v, base::Tag<DocxUpdateParams>) { return codec::read(kUpdateFields, v); }
base::Result<DocxToolParams> from_json(Json& v, base::Tag<DocxToolParams>) { return codec::read(kParamFields, v); }

constexpr std::uint64_t kEmuPerPixel = 9525;

const char* const kDescription =
    "Process DOCX files to extract text and create/update documents.\n"
    "Supports operations:\n"
    "- extract_text: Extract all text content and structure (headings, TOC) from the DOCX\n"
    "- update_doc: Create a new DOCX or update existing one with provided content\n"
    "  Modes:\n"
    "  - append: Add content to end of document (default)\n"
    "  - replace: Replace specific text with new content\n"
    "  - structured: Add content with specific heading level and styling\n"
    "  - add_image: Add an image to the document (with optional caption)\n"
    "\n"
    "Use this when there is a .docx file that needs to be processed or created.";

Json choice_schema(const char* description, std::initializer_list<std::pair<const char*, const char*>> values) {
  Json choices = Json::array();
  for (const auto& [value, text] : values)
    choices.push_back(Json{{"description", text}, {"type", "string"}, {"const", value}});
  return Json{{"description", description}, {"oneOf", std::move(choices)}};
}

Json nullable(const char* type, const char* description) {
  return Json{{"description", description}, {"type", Json::array({type, "null"})}};
}

Json nullable_u32(const char* description) {
  return Json{{"description", description}, {"type", Json::array({"integer", "null"})}, {"format", "uint32"}, {"minimum", 0}};
}

Json nullable_ref(const char* definition, const char* description) {
  return Json{{"description", description},
              {"anyOf", Json::array({Json{{"$ref", std::string("#/$defs/") + definition}}, Json{{"type", "null"}}})}};
}

Json input_schema() {
  Json defs = Json::object();
  defs["DocxOperation"] = choice_schema("Enum for operation parameter in docx_tool",
                                        {{"extract_text", "Extract all text content and structure from the DOCX"},
                                         {"update_doc", "Create a new DOCX or update existing one with provided content"}});
  defs["DocxUpdateMode"] = choice_schema("Enum for update mode in docx_tool params",
                                         {{"append", "Add content to end of document (default)"},
                                          {"replace", "Replace specific text with new content"},
                                          {"structured", "Add content with specific heading level and styling"},
                                          {"add_image", "Add an image to the document (with optional caption)"}});
  defs["TextAlignment"] = choice_schema("Enum for text alignment in docx_tool params", {{"left", "Left alignment"},
                                                                                       {"center", "Center alignment"},
                                                                                       {"right", "Right alignment"},
                                                                                       {"justified", "Justified alignment"}});
  defs["DocxTextStyle"] = Json{
      {"description", "Styling options for text in docx_tool"},
      {"type", "object"},
      {"properties",
       {{"bold", nullable("boolean", "Make text bold")},
        {"italic", nullable("boolean", "Make text italic")},
        {"underline", nullable("boolean", "Make text underlined")},
        {"size", nullable_u32("Font size in points")},
        {"color", nullable("string", "Text color in hex format (e.g., 'FF0000' for red)")},
        {"alignment", nullable_ref("TextAlignment", "Text alignment")}}}};
  defs["DocxUpdateParams"] = Json{
      {"description", "Additional parameters for update_doc operation"},
      {"type", "object"},
      {"properties",
       {{"mode", {{"description", "Update mode (default: append)"}, {"$ref", "#/$defs/DocxUpdateMode"}, {"default", "append"}}},
        {"old_text", nullable("string", "Text to replace (required for replace mode)")},
        {"level", nullable("string", "Heading level for structured mode (e.g., 'Heading1', 'Heading2')")},
        {"image_path", nullable("string", "Path to the image file (required for add_image mode)")},
        {"width", nullable_u32("Image width in pixels (optional)")},
        {"height", nullable_u32("Image height in pixels (optional)")},
        {"style", nullable_ref("DocxTextStyle", "Styling options for the text")}}}};
  return Json{
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "DocxToolParams"},
      {"description", "Parameters for the docx_tool"},
      {"type", "object"},
      {"properties",
       {{"path", {{"description", "Path to the DOCX file"}, {"type", "string"}}},
        {"operation", {{"description", "Operation to perform on the DOCX"}, {"$ref", "#/$defs/DocxOperation"}}},
        {"content", nullable("string", "Content to write (required for update_doc operation)")},
        {"params", nullable_ref("DocxUpdateParams", "Additional parameters for update_doc operation")}}},
      {"required", Json::array({"path", "operation"})},
      {"$defs", std::move(defs)}};
}

std::optional<DocxStyle> style_of(const std::optional<DocxTextStyle>& given) {
  if (!given) return std::nullopt;
  DocxStyle style;
  style.bold = given->bold.value_or(false);
  style.italic = given->italic.value_or(false);
  style.underline = given->underline.value_or(false);
  style.size = given->size;
  style.color = given->color;
  style.alignment = given->alignment;
  return style;
}

base::Expected<DocxDocument, mcp::ErrorData> read_document(const std::string& path) {
  auto bytes = office::read_bounded(path, office::kMaxTotalBytes);
  if (!bytes) return internal_error("Failed to read DOCX file: " + bytes.error().message());
  if (!*bytes)
    return internal_error(fmt::format("Failed to parse DOCX file: the file is larger than {} bytes", office::kMaxTotalBytes));
  auto doc = DocxDocument::open(std::move(**bytes));
  if (!doc) return internal_error("Failed to parse DOCX file: " + doc.error().message());
  return std::move(*doc);
}

// The document at `path`, or a new one when nothing is there.
base::Expected<DocxDocument, mcp::ErrorData> read_or_create(const std::string& path) {
  if (office::exists(path)) return read_document(path);
  auto doc = DocxDocument::create();
  if (!doc) return internal_error("Failed to build DOCX: " + doc.error().message());
  return std::move(*doc);
}

base::Expected<void, mcp::ErrorData> write_document(DocxDocument doc, const std::string& path) {
  auto bytes = std::move(doc).finish();
  if (!bytes) return internal_error("Failed to build DOCX: " + bytes.error().message());
  auto written = office::replace_file(path, *bytes);
  if (!written) return internal_error("Failed to write DOCX file: " + written.error().message());
  return {};
}

ToolAnswer extract_text(const std::string& path) {
  DocxDocument doc = NUVEX_TRY(read_document(path));
  auto paragraphs = doc.paragraphs();
  std::string full;
  std::vector<std::string> entries;
  bool pending = false;
  for (const auto& p : paragraphs) {
    bool has_text = !base::trim_white_space(p.text).empty();
    if (has_text) full += p.text + "\n";
    if (p.style_id.starts_with("Heading")) {
      entries.push_back(p.style_id + ": ");
      pending = true;
    }
    if (pending && has_text) {
      entries.back() += p.text;
      pending = false;
    }
  }
  if (entries.empty()) return office::text_result("Extracted Text:\n" + full);
  std::string out = "Document Structure:\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += '\n';
    out += entries[i];
  }
  out += "\n\nFull Text:\n" + full;
  return office::text_result(std::move(out));
}

ToolAnswer add_image(const std::string& path, const std::string& caption, const std::string& image_path,
                     std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                     const std::optional<DocxStyle>& style) {
  DocxDocument doc = NUVEX_TRY(read_or_create(path));
  auto image = office::read_bounded(image_path, office::kMaxPartBytes);
  if (!image) return internal_error("Failed to read image file: " + image.error().message());
  if (!*image) return internal_error("Failed to read image file: the file is too large");
  std::string extension = std::filesystem::path(image_path).extension().string();
  if (extension.size() < 2 || !base::is_valid_utf8(extension)) return internal_error("Invalid image file extension");
  extension = base::ascii_lower(extension.substr(1));
  auto size = office::decoded_image_size(**image);
  if (!size) return internal_error("Failed to load image: " + size.error().message());
  std::string png;
  if (extension == "png") {
    png = std::move(**image);
  } else {
    auto converted = office::convert_to_png(**image);
    if (!converted) return internal_error("Failed to convert image to PNG: " + converted.error().message());
    png = std::move(*converted);
  }
  // Width and height are pixels, as the parameters say; the drawing counts
  // English Metric Units (9525 to a pixel at 96 pixels per inch).
  std::uint64_t cx = static_cast<std::uint64_t>(size->width) * kEmuPerPixel;
  std::uint64_t cy = static_cast<std::uint64_t>(size->height) * kEmuPerPixel;
  if (width && height) {
    cx = std::uint64_t{*width} * kEmuPerPixel;
    cy = std::uint64_t{*height} * kEmuPerPixel;
  }
  auto added = doc.append_picture(std::move(png), cx, cy, caption, style);
  if (!added) return internal_error("Failed to build DOCX: " + added.error().message());
  NUVEX_TRY(write_document(std::move(doc), path));
  return office::text_result("Successfully added image to " + path);
}

ToolAnswer run(const DocxToolParams& p) {
  if (p.operation == DocxOperation::ExtractText) return extract_text(p.path);
  if (!p.content) return invalid_params("Content parameter required for update_doc");
  const std::string& content = *p.content;
  DocxUpdateParams update = p.params.value_or(DocxUpdateParams{});
  std::optional<DocxStyle> style = style_of(update.style);
  switch (update.mode) {
    case DocxUpdateMode::Append: {
      DocxDocument doc = NUVEX_TRY(read_or_create(p.path));
      doc.append_lines(content, style, std::nullopt);
      NUVEX_TRY(write_document(std::move(doc), p.path));
      return office::text_result("Successfully wrote content to " + p.path);
    }
    case DocxUpdateMode::Structured: {
      DocxDocument doc = NUVEX_TRY(read_or_create(p.path));
      doc.append_lines(content, style, update.level);
      NUVEX_TRY(write_document(std::move(doc), p.path));
      return office::text_result("Successfully added structured content to " + p.path);
    }
    case DocxUpdateMode::Replace: {
      if (!update.old_text) return invalid_params("old_text parameter required for replace mode");
      DocxDocument doc = NUVEX_TRY(read_document(p.path));
      if (doc.replace_paragraphs(*update.old_text, content, style) == 0)
        return internal_error("Could not find text to replace: " + *update.old_text);
      NUVEX_TRY(write_document(std::move(doc), p.path));
      return office::text_result("Successfully replaced content in " + p.path);
    }
    case DocxUpdateMode::AddImage:
      if (!update.image_path) return invalid_params("image_path parameter required for add_image mode");
      return add_image(p.path, content, *update.image_path, update.width, update.height, style);
  }
  return internal_error("unknown mode");
}

}  // namespace

mcp::ServerTool make_docx_tool() {
  mcp::ServerTool tool;
  tool.tool.name = "docx_tool";
  tool.tool.description = kDescription;
  tool.tool.input_schema = input_schema();
  tool.call = [](const Json& arguments, mcp::ServerRequestContext&) -> ToolAnswer {
    auto params = office::read_arguments<DocxToolParams>(arguments);
    if (!params) return std::unexpected(params.error());
    return run(*params);
  };
  return tool;
}

}  // namespace nuvex::mcp_servers::computercontroller
