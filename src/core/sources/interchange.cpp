#include "core/sources/interchange.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/sources/editing.hpp"
#include "core/sources/listing.hpp"

namespace nuvex::sources {
using protocol_types::SourceType;

namespace {

std::string text_or_empty(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::map<std::string, base::Json> object_entries(const base::Json& doc, const char* key) {
  std::map<std::string, base::Json> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) out.emplace(k, v);
  return out;
}

}  // namespace

SourceResult<ImportedSource> read_source_export(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return invalid("Invalid JSON: " + parsed.error().message());
  const auto& doc = *parsed;

  const base::Json* version = doc.is_object() && doc.contains("version") ? &doc.at("version") : nullptr;
  if (!version || !version->is_number_integer() ||
      (!version->is_number_unsigned() && version->get<std::int64_t>() < 0))
    return invalid("Missing or invalid \"version\" field");
  if (version->get<std::uint64_t>() != 1)
    return invalid(fmt::format("Unsupported source export version: {}", version->get<std::uint64_t>()));

  ImportedSource source;
  const auto type_it = doc.find("type");
  const std::string type = type_it != doc.end() && type_it->is_string() ? type_it->get<std::string>() : "skill";
  if (type == "skill") source.type = SourceType::Skill;
  else if (type == "agent") source.type = SourceType::Agent;
  else if (type == "project") source.type = SourceType::Project;
  else return invalid(fmt::format("Source type '{}' import is not supported.", type));

  const auto name_it = doc.find("name");
  if (name_it == doc.end() || !name_it->is_string()) return invalid("Missing or invalid \"name\" field");
  source.name = name_it->get<std::string>();
  if (source.name.empty()) return invalid("Source name must not be empty");

  source.description = text_or_empty(doc, "description");
  if (source.type == SourceType::Skill && source.description.empty())
    return invalid("Source description must not be empty");
  // A present "content" wins even when it is not text.
  source.content = doc.contains("content") ? text_or_empty(doc, "content") : text_or_empty(doc, "instructions");

  source.properties = object_entries(doc, "properties");
  if (source.type == SourceType::Project) {
    if (auto title = text_or_empty(doc, "title"); !title.empty()) source.properties["title"] = title;
  } else if (source.type == SourceType::Agent) {
    for (auto& [key, value] : object_entries(doc, "metadata")) source.properties.emplace(key, std::move(value));
  }
  return source;
}

std::string write_source_export(SourceType type, std::string_view name, const std::optional<std::string>& title,
                                std::string_view description, std::string_view content,
                                const std::map<std::string, base::Json>& properties) {
  base::Json doc = base::Json::object();
  doc["version"] = 1;
  doc["type"] = type == SourceType::Agent ? "agent" : type == SourceType::Project ? "project" : "skill";
  doc["name"] = name;
  if (type == SourceType::Project && title) doc["title"] = *title;
  doc["description"] = description;
  doc["content"] = content;
  if (type == SourceType::Project && !properties.empty()) {
    base::Json props = base::Json::object();
    for (const auto& [key, value] : properties) props[key] = value;
    doc["properties"] = std::move(props);
  }
  return base::to_pretty(doc);
}

SourceResult<ExportedSource> export_agent_source(std::string_view path, const std::vector<SourceRoot>& extra) {
  auto file = resolve_agent_file_with_roots(path, extra);
  if (!file) return std::unexpected(file.error());
  auto entry = agent_source_entry(*file, false, false);
  if (!entry) return std::unexpected(entry.error());
  return ExportedSource{write_source_export(SourceType::Agent, entry->name, std::nullopt, entry->description,
                                            entry->content, {}),
                        slugify_agent_name(entry->name) + ".agent.json"};
}

}  // namespace nuvex::sources
