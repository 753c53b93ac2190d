#pragma once

// XML parts of office packages, parsed with pugixml into a tree that keeps
// everything it read (declarations, comments, white space), so a part
// written back differs only where it was changed.

#include <cstddef>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

// The deepest nesting of elements a part may have.
inline constexpr std::size_t kMaxXmlDepth = 256;

// Parses `text` into `doc`; fails with pugixml's description (and the
// offset) or when elements nest deeper than kMaxXmlDepth.
base::Result<void> parse_xml(pugi::xml_document& doc, std::string_view text);

// The document as bytes, without indentation added or removed.
std::string write_xml(const pugi::xml_document& doc);

// The local part of an element name ("w:p" -> "p").
inline std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The element name `local` with the prefix of `sibling`'s name ("x:row"
// beside "x:sheetData"; "row" beside "sheetData").
inline std::string sibling_name(const pugi::xml_node& sibling, std::string_view local) {
  std::string_view name = sibling.name();
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return std::string(local);
  return std::string(name.substr(0, colon + 1)) + std::string(local);
}

}  // namespace nuvex::mcp_servers::computercontroller::office
