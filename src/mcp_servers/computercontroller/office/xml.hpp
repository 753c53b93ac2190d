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

// As parse_xml, reading `text` in place: the tree points into it, so it
// must outlive `doc` and is changed by the parse.
base::Result<void> parse_xml_in_place(pugi::xml_document& doc, std::string& text);

// `text` as XML can hold it: ill-formed UTF-8 becomes U+FFFD and the
// control characters XML 1.0 forbids (all below U+0020 but tab, line feed
// and carriage return) are left out, so a document written with it stays
// one that every reader opens.
std::string xml_text(std::string_view text);

// The document as bytes, without indentation added or removed.
std::string write_xml(const pugi::xml_document& doc);

// Whether `node` is an element whose local name is `local` ("c" matches
// "c" and "x:c"), without measuring the name first.
inline bool is_element(const pugi::xml_node& node, const char* local) {
  if (node.type() != pugi::node_element) return false;
  const char* name = node.name();
  const char* colon = nullptr;
  const char* a = name;
  const char* b = local;
  while (*a && *a == *b) ++a, ++b;
  if (*a == 0 && *b == 0) return true;
  for (const char* c = a; *c; ++c)
    if (*c == ':') colon = c;
  if (!colon) return false;
  a = colon + 1;
  b = local;
  while (*a && *a == *b) ++a, ++b;
  return *a == 0 && *b == 0;
}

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
