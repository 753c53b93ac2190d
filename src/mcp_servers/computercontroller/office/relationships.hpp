#pragma once

// Relationships between the parts of an office package: where a part's
// relationships are kept and which parts they name.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mcp_servers/computercontroller/office/zip_package.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // the part named, from the package root
};

// "xl/workbook.xml" -> "xl/".
std::string folder_of(std::string_view part);

// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels".
std::string rels_part_of(std::string_view part);

// The part `target` names from `base_folder` (or from the root when it
// begins with "/"), with "." and ".." resolved.
std::string resolve_target(std::string_view base_folder, std::string_view target);

// The internal relationships of `part` (none when it has no relationships
// part).
base::Result<std::vector<Relationship>> read_relationships(ZipPackage& package, std::string_view part);

// The first relationship whose type ends with `suffix` ("/officeDocument").
const Relationship* find_type(const std::vector<Relationship>& rels, std::string_view suffix);

// The package's main part: the target of the root's officeDocument
// relationship, else `fallback`.
base::Result<std::string> main_part(ZipPackage& package, std::string_view fallback);

}  // namespace nuvex::mcp_servers::computercontroller::office
