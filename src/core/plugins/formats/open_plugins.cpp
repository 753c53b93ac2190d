#include "core/plugins/formats/open_plugins.hpp"

#include <algorithm>
#include <system_error>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/yaml.hpp"
#include "core/plugins/formats/gemini.hpp"
#include "core/plugins/mcp_servers.hpp"

namespace nuvex::plugins::open_plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkers[] = {"hooks/hooks.json", "commands", "agents", ".mcp.json"};
// A skill's front matter is read back between its markers and trimmed.
constexpr base::YamlWriteOptions kFrontMatter{.front_matter = true};

bool is_file_or_folder(const fs::path& checkout, std::string_view relative) {
  const PluginEntry kind = plugin_entry(checkout, checkout / relative);
  return kind == PluginEntry::File || kind == PluginEntry::Folder;
}

bool is_regular(const fs::path& checkout, const fs::path& path) {
  return plugin_entry(checkout, path) == PluginEntry::File;
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

base::Result<void> validate_document(const fs::path& checkout, const fs::path& path) {
  const std::string text = NUVEX_TRY(read_plugin_file(checkout, path));
  auto value = base::parse_json(text);
  if (!value) return std::unexpected(std::move(value).error().context("Failed to parse " + path.string()));
  return validate_mcp_server_document(*value);
}

}  // namespace

bool is_open_plugins_checkout(const fs::path& checkout) {
  if (manifest_path(checkout)) return true;
  const bool has_marker =
      std::ranges::any_of(kMarkers, [&](std::string_view m) { return is_file_or_folder(checkout, m); });
  return has_marker && !is_regular(checkout, checkout / gemini::kManifestFile);
}

base::Result<void> validate_plugin_name(const std::string& name) {
  const std::string prefix = "Invalid Open Plugins name '" + name;
  if (name.empty() || name.size() > 64) return base::fail(prefix + "'. Names must be 1-64 characters");
  if (!std::ranges::all_of(name, [](char c) { return is_lower_or_digit(c) || c == '-' || c == '.'; }))
    return base::fail(prefix + "'. Names may only contain lowercase letters, numbers, dashes, and periods");
  if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back()))
    return base::fail(prefix + "'. Names must start and end with a letter or number");
  if (name.find("--") != std::string::npos || name.find("..") != std::string::npos)
    return base::fail(prefix + "'. Names must not contain consecutive dashes or periods");
  return {};
}

std::string build_skill_md(std::string_view name, std::string_view text) {
  base::Json front = base::Json::object();
  front["name"] = std::string(name);
  std::string out = "---\n" + base::json_to_yaml(front, kFrontMatter) + "---\n";
  out += text;
  out += "\n";
  return out;
}

std::string rename_skill_text(std::string_view name, std::string_view text) {
  if (!base::trim_white_space(text).starts_with("---")) return build_skill_md(name, text);
  const std::size_t first = text.find("---");
  const std::size_t front_start = first + 3;
  const std::size_t second = text.find("---", front_start);
  if (second == std::string_view::npos) return build_skill_md(name, text);
  // A file that ends at its closing marker has an empty body and is renamed
  // in place all the same: wrapping it whole would turn its front matter
  // into body text and lose its description.
  const std::string_view rest = text.substr(second + 3);
  const std::string_view front = base::trim_white_space(text.substr(front_start, second - front_start));
  base::Json mapping = base::Json::object();
  // Front matter that is no mapping is replaced by one holding the name.
  if (auto parsed = base::yaml_to_json(front); parsed && parsed->is_object()) mapping = std::move(*parsed);
  mapping["name"] = std::string(name);
  std::string out = "---\n" + base::json_to_yaml(mapping, kFrontMatter) + "---";
  out += rest;
  return out;
}

base::Result<void> validate_mcp_servers(const fs::path& checkout, const OpenPluginsManifest& manifest) {
  std::vector<fs::path> documents;
  const fs::path default_document = checkout / ".mcp.json";
  if (!manifest.mcp_servers) {
    documents.push_back(default_document);
  } else {
    const base::Json& value = *manifest.mcp_servers;
    NUVEX_TRY(validate_mcp_servers_manifest_value(value));
    if (value.is_object() && value.contains("mcpServers")) {
      documents.push_back(default_document);
    } else {
      const ComponentPaths listed = NUVEX_TRY(parse_component_paths(value));
      if (!listed.exclusive) documents.push_back(default_document);
      for (const auto& path : listed.paths)
        documents.push_back(checkout / NUVEX_TRY(validate_relative_plugin_path(path)));
      documents = dedupe_paths(std::move(documents));
    }
  }
  for (const auto& document : documents)
    if (is_regular(checkout, document)) NUVEX_TRY(validate_document(checkout, document));
  return {};
}

base::Result<PluginInstall> try_install_from_manifest_at_root(std::string_view source, const fs::path& checkout,
                                                              const fs::path& plugins_dir, bool auto_update,
                                                              std::optional<UpdateTime> last_update_check) {
  if (!is_open_plugins_checkout(checkout)) return std::unexpected(format_not_supported());
  const OpenPluginsManifest manifest = NUVEX_TRY(read_manifest(checkout, source));
  const std::string& name = manifest.name;
  NUVEX_TRY(validate_plugin_name(name));
  const fs::path destination = NUVEX_TRY(prepare_plugin_destination(plugins_dir, name));
  const auto candidates = NUVEX_TRY(find_agent_skills(checkout, manifest));
  NUVEX_TRY(validate_mcp_servers(checkout, manifest));

  auto staged = NUVEX_TRY(stage_checkout(checkout, plugins_dir, name));
  std::vector<ImportedSkill> skills;
  for (const auto& candidate : candidates) {
    const std::string imported = name + ":" + candidate.name;
    const fs::path skill_md = staged.copy / candidate.relative_path / "SKILL.md";
    const std::string text = NUVEX_TRY(base::read_file(skill_md));
    NUVEX_TRY(base::write_file_atomically(skill_md, rename_skill_text(imported, text), base::FileMode::KeepExisting));
    skills.push_back({imported, candidate.relative_path.empty() ? destination : destination / candidate.relative_path});
  }
  NUVEX_TRY(finish_staged_install(std::move(staged), plugins_dir, name, source, PluginFormat::OpenPlugins, auto_update,
                                  last_update_check));
  std::ranges::stable_sort(skills, {}, &ImportedSkill::name);

  PluginInstall install;
  install.name = name;
  install.version = manifest.version.value_or("unknown");
  install.format = PluginFormat::OpenPlugins;
  install.path = destination;
  install.source = std::string(source);
  install.skills = std::move(skills);
  return install;
}

}  // namespace nuvex::plugins::open_plugins
