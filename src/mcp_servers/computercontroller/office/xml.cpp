#include "mcp_servers/computercontroller/office/xml.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

namespace {

struct StringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override { out.append(static_cast<const char*>(data), size); }
};

constexpr unsigned kFlags = (pugi::parse_full | pugi::parse_ws_pcdata) & ~pugi::parse_eol;

// pugixml parses without recursion, so depth is checked on the tree it
// built, before any of this program's code walks it.
base::Result<void> check(const pugi::xml_document& doc, const pugi::xml_parse_result& result) {
  if (!result) return base::fail(fmt::format("{} at offset {}", result.description(), result.offset));
  std::size_t depth = 0;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element && depth + 1 > kMaxXmlDepth)
      return base::fail(fmt::format("elements nest deeper than {} levels", kMaxXmlDepth));
    if (node.first_child()) {
      node = node.first_child();
      ++depth;
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (depth == 0) break;
      --depth;
    }
    if (!node || node == doc) break;
    node = node.next_sibling();
  }
  return {};
}

}  // namespace

base::Result<void> parse_xml(pugi::xml_document& doc, std::string_view text) {
  return check(doc, doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_auto));
}

base::Result<void> parse_xml_in_place(pugi::xml_document& doc, std::string& text) {
  return check(doc, doc.load_buffer_inplace(text.data(), text.size(), kFlags, pugi::encoding_auto));
}

std::string xml_text(std::string_view text) {
  std::string out = base::to_valid_utf8(text);
  std::erase_if(out, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
  return out;
}

std::string write_xml(const pugi::xml_document& doc) {
  StringWriter writer;
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(writer.out);
}

}  // namespace nuvex::mcp_servers::computercontroller::office
