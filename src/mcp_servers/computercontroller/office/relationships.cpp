#include "mcp_servers/computercontroller/office/relationships.hpp"

#include <pugixml.hpp>

#include "mcp_servers/computercontroller/office/xml.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

std::string folder_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string rels_part_of(std::string_view part) {
  auto slash = part.rfind('/');
  std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return folder_of(part) + "_rels/" + file + ".rels";
}

std::string resolve_target(std::string_view base_folder, std::string_view target) {
  std::string joined =
      target.starts_with('/') ? std::string(target.substr(1)) : std::string(base_folder) + std::string(target);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : parts) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

base::Result<std::vector<Relationship>> read_relationships(ZipPackage& package, std::string_view part) {
  std::vector<Relationship> out;
  std::string rels_part = part.empty() ? "_rels/.rels" : rels_part_of(part);
  if (!package.contains(rels_part)) return out;
  std::string text = NUVEX_TRY(package.read(rels_part));
  pugi::xml_document doc;
  NUVEX_TRY(parse_xml(doc, text));
  std::string base_folder = folder_of(part);
  for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local_name(r) != "Relationship") continue;
    if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
    out.push_back({r.attribute("Id").value(), r.attribute("Type").value(),
                   resolve_target(base_folder, r.attribute("Target").value())});
  }
  return out;
}

const Relationship* find_type(const std::vector<Relationship>& rels, std::string_view suffix) {
  for (const auto& r : rels)
    if (std::string_view(r.type).ends_with(suffix)) return &r;
  return nullptr;
}

base::Result<std::string> main_part(ZipPackage& package, std::string_view fallback) {
  auto root = NUVEX_TRY(read_relationships(package, ""));
  if (const Relationship* r = find_type(root, "/officeDocument")) return r->target;
  return std::string(fallback);
}

}  // namespace nuvex::mcp_servers::computercontroller::office
