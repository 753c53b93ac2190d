#include "core/sources/skill_file.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "core/sources/frontmatter.hpp"

namespace nuvex::sources {

namespace {

base::Result<SkillFrontmatter> read_skill_frontmatter(const nlohmann::ordered_json& yaml) {
  SkillFrontmatter out;
  if (yaml.is_null()) return out;
  if (!yaml.is_object()) return base::fail("invalid type: expected struct SkillFrontmatter");
  if (auto it = yaml.find("name"); it != yaml.end() && !it->is_null()) {
    if (!it->is_string()) return base::fail("name: invalid type: expected a string");
    out.name = it->get<std::string>();
  }
  if (auto it = yaml.find("description"); it != yaml.end() && !it->is_null()) {
    if (!it->is_string()) return base::fail("description: invalid type: expected a string");
    out.description = it->get<std::string>();
  }
  if (auto it = yaml.find("metadata"); it != yaml.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("metadata: invalid type: expected a map");
    for (const auto& [key, value] : it->items()) out.metadata[key] = value;
  }
  return out;
}

struct ParsedSkill {
  SkillFrontmatter frontmatter;
  std::string body;
};
// Error text, none (no front matter) or the record.
std::variant<std::string, std::monostate, ParsedSkill> parse_skill(std::string_view content) {
  auto parsed = parse_frontmatter(content);
  if (auto* error = std::get_if<FrontmatterError>(&parsed)) return error->message;
  if (std::holds_alternative<NoFrontmatter>(parsed)) return std::monostate{};
  auto& found = std::get<Frontmatter>(parsed);
  auto record = read_skill_frontmatter(found.yaml);
  if (!record) return record.error().message();
  return ParsedSkill{std::move(*record), std::move(found.body)};
}

std::string invalid_name(std::string_view name, std::string_view why) {
  return fmt::format("Invalid skill name \"{}\". {}", name, why);
}

}  // namespace

std::optional<protocol_types::SourceEntry> parse_skill_content(std::string_view content,
                                                               const std::filesystem::path& path, bool global,
                                                               bool writable) {
  auto parsed = parse_skill(content);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    base::log::warn("Failed to parse skill frontmatter: " + *error);
    return std::nullopt;
  }
  if (std::holds_alternative<std::monostate>(parsed)) return std::nullopt;
  auto& skill = std::get<ParsedSkill>(parsed);
  const std::string shown = base::to_valid_utf8(path.native());
  if (!skill.frontmatter.name || skill.frontmatter.name->empty()) {
    base::log::warn(fmt::format("Skill at '{}' is missing a required 'name' in frontmatter, skipping", shown));
    return std::nullopt;
  }
  if (skill.frontmatter.name->find('/') != std::string::npos) {
    base::log::warn(fmt::format("Skill name '{}' contains '/', skipping", *skill.frontmatter.name));
    return std::nullopt;
  }
  protocol_types::SourceEntry entry;
  entry.type = protocol_types::SourceType::Skill;
  entry.name = std::move(*skill.frontmatter.name);
  entry.description = std::move(skill.frontmatter.description);
  entry.content = std::move(skill.body);
  entry.path = shown;
  entry.global = global;
  entry.writable = writable;
  entry.properties = std::move(skill.frontmatter.metadata);
  return entry;
}

SkillTextParts parse_skill_frontmatter(std::string_view content) {
  if (base::trim_white_space(content).starts_with("---")) {
    auto parsed = parse_skill(content);
    if (auto* skill = std::get_if<ParsedSkill>(&parsed))
      return {std::move(skill->frontmatter.description), std::move(skill->body)};
  }
  return {"", std::string(content)};
}

SourceResult<std::string> build_skill_md(std::string_view name, std::string_view description, std::string_view body,
                                         const std::map<std::string, base::Json>& metadata) {
  nlohmann::ordered_json mapping = nlohmann::ordered_json::object();
  mapping["name"] = std::string(name);
  mapping["description"] = std::string(description);
  if (!metadata.empty()) {
    auto& block = mapping["metadata"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : metadata) block[key] = value;
  }
  std::string out = "---\n" + base::json_to_yaml(mapping, base::YamlWriteOptions{.front_matter = true}) + "---\n";
  if (!body.empty()) {
    out += "\n";
    out += body;
    out += "\n";
  }
  // The writer keeps every text whole between the markers; a file that would
  // still come back otherwise is not written. Values are compared as JSON
  // text, where a NaN equals itself.
  const auto json_text = [](const std::map<std::string, base::Json>& values) {
    base::Json object = base::Json::object();
    for (const auto& [key, value] : values) object[key] = value;
    return object.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  };
  auto back = parse_skill(out);
  const auto* skill = std::get_if<ParsedSkill>(&back);
  if (skill == nullptr || skill->frontmatter.name != name || skill->frontmatter.description != description ||
      json_text(skill->frontmatter.metadata) != json_text(metadata))
    return invalid("Skill front matter would not read back as written");
  return out;
}

std::optional<std::string> skill_frontmatter_name(std::string_view content) {
  auto parsed = parse_skill(content);
  if (auto* skill = std::get_if<ParsedSkill>(&parsed);
      skill && skill->frontmatter.name && !skill->frontmatter.name->empty())
    return std::move(*skill->frontmatter.name);
  return std::nullopt;
}

std::map<std::string, base::Json> skill_frontmatter_metadata(std::string_view content) {
  auto parsed = parse_skill(content);
  if (auto* skill = std::get_if<ParsedSkill>(&parsed)) return std::move(skill->frontmatter.metadata);
  return {};
}

std::string infer_skill_name(const std::filesystem::path& folder) {
  if (auto text = read_source_path(folder / "SKILL.md"))
    if (auto name = skill_frontmatter_name(*text)) return std::move(*name);
  const std::string last = folder.filename().native();
  return base::is_valid_utf8(last) ? last : "unnamed";
}

SourceResult<void> validate_skill_name(std::string_view name) {
  if (name.empty()) return invalid("Skill name must not be empty");
  if (name.size() > 64) return invalid(invalid_name(name, "Names must be at most 64 characters."));
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return invalid(invalid_name(name, "Names may only contain lowercase letters, digits, and hyphens."));
  if (name.front() == '-' || name.back() == '-')
    return invalid(invalid_name(name, "Names must not start or end with a hyphen."));
  return {};
}

std::vector<std::string> skill_argument_names(const protocol_types::SourceEntry& skill) {
  std::vector<std::string> names;
  auto it = skill.properties.find("arguments");
  if (it == skill.properties.end() || !it->second.is_array()) return names;
  for (const auto& value : it->second)
    if (value.is_string() && !value.get<std::string>().empty()) names.push_back(value.get<std::string>());
  return names;
}

std::optional<std::string> skill_argument_hint(const protocol_types::SourceEntry& skill) {
  auto it = skill.properties.find("argument-hint");
  if (it == skill.properties.end() || !it->second.is_string()) return std::nullopt;
  auto hint = it->second.get<std::string>();
  if (hint.empty()) return std::nullopt;
  return hint;
}

}  // namespace nuvex::sources
