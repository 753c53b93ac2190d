#pragma once

// The source export document: one version-1 JSON object carrying a skill,
// an agent or a project from one machine to another. The client saves and
// reads the text; nothing here touches a file.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/sources/roots.hpp"
#include "core/sources/source_error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::sources {

// What an import creates, read from a document: for a project the "title"
// is among the properties, for an agent so is its "metadata".
struct ImportedSource {
  protocol_types::SourceType type = protocol_types::SourceType::Skill;
  std::string name;
  std::string description;
  std::string content;
  std::map<std::string, base::Json> properties;
};

// Reads and checks a document; every complaint is invalid params.
SourceResult<ImportedSource> read_source_export(std::string_view text);

// The document text, indented by two spaces. Skills and agents travel as
// name, description and body; a project also carries its `title` and, when
// it has any, its `properties`.
std::string write_source_export(protocol_types::SourceType type, std::string_view name,
                                const std::optional<std::string>& title, std::string_view description,
                                std::string_view content, const std::map<std::string, base::Json>& properties);

struct ExportedSource {
  std::string json;
  std::string filename;
};

// An agent file as a document, proposed as "<slug>.agent.json". A file under
// a read-only extra root may be exported.
SourceResult<ExportedSource> export_agent_source(std::string_view path, const std::vector<SourceRoot>& extra);

}  // namespace nuvex::sources
