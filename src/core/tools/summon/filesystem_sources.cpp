#include "core/tools/summon/filesystem_sources.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/contained_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/recipe/recipe.hpp"
#include "core/sources/frontmatter.hpp"
#include "store/config/paths.hpp"

namespace nuvex::tools::summon {
namespace {

namespace fs = std::filesystem;
using protocol_types::SourceEntry;
using protocol_types::SourceType;

bool is_missing_field(std::string_view message) { return message.find("missing field") != std::string_view::npos; }

std::string path_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// The folder resolved (links followed) and its regular entries with the
// wanted extension, in listing order; nothing when it cannot be listed.
std::optional<std::pair<fs::path, std::vector<std::string>>> list_files(const fs::path& dir,
                                                                         std::initializer_list<std::string_view> exts) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  fs::directory_iterator it(resolved, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    const std::string ext = name.extension().native();
    if (ext.size() < 2 || !base::is_valid_utf8(ext)) continue;
    bool wanted = false;
    for (auto want : exts) wanted = wanted || std::string_view(ext).substr(1) == want;
    if (wanted) names.push_back(name.native());
  }
  return std::pair{resolved, std::move(names)};
}

struct AgentMetadata {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
};

// "missing field `name`" when there is no name, so that the caller can tell
// a file that is no agent from a broken one.
base::Result<AgentMetadata> read_agent_metadata(const nlohmann::ordered_json& yaml) {
  if (!yaml.is_object()) return base::fail("invalid type: expected struct AgentMetadata");
  AgentMetadata out;
  auto text = [&](const char* key) -> base::Result<std::optional<std::string>> {
    const auto it = yaml.find(key);
    if (it == yaml.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return base::fail(std::string("invalid type for `") + key + "`, expected a string");
    return std::optional<std::string>(it->get<std::string>());
  };
  auto name = NUVEX_TRY(text("name"));
  if (!name) return base::fail("missing field `name`");
  out.name = std::move(*name);
  out.description = NUVEX_TRY(text("description"));
  out.model = NUVEX_TRY(text("model"));
  return out;
}

}  // namespace

void scan_recipes_from_dir(const fs::path& dir, bool lenient, std::vector<SourceEntry>& out,
                           std::set<std::string>& seen) {
  auto listed = list_files(dir, {"yaml", "json"});
  if (!listed) return;
  const auto& [folder, names] = *listed;
  for (const auto& file : names) {
    const std::string stem = fs::path(file).stem().native();
    if (stem.empty() || !base::is_valid_utf8(stem) || seen.contains(stem)) continue;
    const fs::path path = folder / file;
    auto text = base::read_source_file(folder, file);
    if (!text) {
      base::log::warn("Failed to read recipe " + path_text(path) + ": " + text.error().full_message());
      continue;
    }
    auto recipe = recipe::Recipe::from_content(*text);
    if (!recipe) {
      const std::string message = recipe.error().full_message();
      if (!(lenient && is_missing_field(message)))
        base::log::warn("Failed to parse recipe " + path_text(path) + ": " + message);
      continue;
    }
    seen.insert(stem);
    SourceEntry entry;
    entry.type = SourceType::Recipe;
    entry.name = stem;
    entry.description = recipe->description;
    entry.content = recipe->instructions.value_or("");
    entry.path = path_text(path);
    entry.writable = true;
    out.push_back(std::move(entry));
  }
}

void scan_agents_from_dir(const fs::path& dir, std::vector<SourceEntry>& out, std::set<std::string>& seen) {
  auto listed = list_files(dir, {"md"});
  if (!listed) return;
  const auto& [folder, names] = *listed;
  for (const auto& file : names) {
    const fs::path path = folder / file;
    auto text = base::read_source_file(folder, file);
    if (!text) {
      base::log::warn("Failed to read agent file " + path_text(path) + ": " + text.error().full_message());
      continue;
    }
    auto parsed = sources::parse_frontmatter(*text);
    if (std::holds_alternative<sources::NoFrontmatter>(parsed)) continue;
    if (const auto* bad = std::get_if<sources::FrontmatterError>(&parsed)) {
      if (!is_missing_field(bad->message))
        base::log::warn("Failed to parse agent file " + path_text(path) + ": " + bad->message);
      continue;
    }
    const auto& front = std::get<sources::Frontmatter>(parsed);
    auto meta = read_agent_metadata(front.yaml);
    if (!meta) {
      const std::string message = meta.error().full_message();
      if (!is_missing_field(message))
        base::log::warn("Failed to parse agent file " + path_text(path) + ": " + message);
      continue;
    }
    if (seen.contains(meta->name)) continue;
    seen.insert(meta->name);
    SourceEntry entry;
    entry.type = SourceType::Agent;
    entry.name = meta->name;
    entry.description = meta->description ? *meta->description
                        : meta->model     ? "Agent (" + *meta->model + ")"
                                          : std::string("Agent");
    entry.content = std::string(base::trim_white_space(front.body));
    entry.path = path_text(path);
    entry.writable = true;
    if (meta->model) entry.properties["model"] = *meta->model;
    out.push_back(std::move(entry));
  }
}

std::vector<SourceEntry> discover_filesystem_sources(const fs::path& working_dir) {
  std::vector<SourceEntry> out;
  std::set<std::string> seen;
  const fs::path& w = working_dir;
  const std::optional<fs::path> home = config::Paths::home_dir();
  const std::optional<fs::path> config_dir = config::Paths::find_dir(config::DirKind::Config);

  scan_recipes_from_dir(w, true, out, seen);
  for (const char* sub : {".nuvex/recipes", ".agents/recipes"}) scan_recipes_from_dir(w / sub, false, out, seen);
  for (const char* sub : {".nuvex/agents", ".claude/agents", ".agents/agents"})
    scan_agents_from_dir(w / sub, out, seen);

  if (const char* recipe_path = std::getenv("NUVEX_RECIPE_PATH");
      recipe_path && base::is_valid_utf8(recipe_path)) {
    std::string_view rest = recipe_path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) scan_recipes_from_dir(fs::path(piece), false, out, seen);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (home) scan_recipes_from_dir(*home / ".nuvex/recipes", false, out, seen);
  if (config_dir) scan_recipes_from_dir(*config_dir / "recipes", false, out, seen);
  if (home) scan_recipes_from_dir(*home / ".agents/recipes", false, out, seen);

  if (home)
    for (const char* sub : {".nuvex/agents", ".agents/agents"}) scan_agents_from_dir(*home / sub, out, seen);
  if (config_dir) scan_agents_from_dir(*config_dir / "agents", out, seen);
  if (home) scan_agents_from_dir(*home / ".claude/agents", out, seen);
  return out;
}

}  // namespace nuvex::tools::summon
