#include "core/plugins/formats/gemini.hpp"

#include <algorithm>
#include <system_error>

#include "base/file.hpp"
#include "base/json.hpp"

namespace nuvex::plugins::gemini {
namespace {

namespace fs = std::filesystem;

struct GeminiManifest {
  std::string name;
  std::string version;
};

base::Result<GeminiManifest> parse_manifest(const std::string& text) {
  base::Json doc = NUVEX_TRY(base::parse_json(text));
  if (!doc.is_object()) return std::unexpected(base::invalid_type(doc, "struct GeminiManifest"));
  GeminiManifest out;
  out.name = NUVEX_TRY(base::take_required_string(base::find_member(doc, "name"), "name"));
  out.version = NUVEX_TRY(base::take_required_string(base::find_member(doc, "version"), "version"));
  return out;
}

bool valid_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

base::Result<std::vector<SkillCandidate>> find_skills(const fs::path& checkout) {
  // A linked "skills" folder goes on to the search, which refuses it.
  const PluginEntry skills = plugin_entry(checkout, checkout / "skills");
  if (skills != PluginEntry::Folder && skills != PluginEntry::Link) return std::vector<SkillCandidate>{};
  // With a "skills" folder present, the open-plugins search without a
  // manifest looks exactly there: the folder itself, then its children.
  return find_agent_skills(checkout, OpenPluginsManifest{});
}

base::Result<PluginInstall> try_install_from_manifest_at_root(std::string_view source, const fs::path& checkout,
                                                              const fs::path& plugins_dir, bool auto_update,
                                                              std::optional<UpdateTime> last_update_check) {
  const fs::path manifest_file = checkout / kManifestFile;
  if (plugin_entry(checkout, manifest_file) != PluginEntry::File) return std::unexpected(format_not_supported());
  const std::string text = NUVEX_TRY(read_plugin_file(checkout, manifest_file));
  auto manifest = parse_manifest(text);
  if (!manifest)
    return std::unexpected(std::move(manifest).error().context("Failed to parse " + manifest_file.string()));
  const std::string& name = manifest->name;
  if (name.empty()) return base::fail("Gemini extension name must not be empty");
  if (!std::ranges::all_of(name, valid_name_char))
    return base::fail("Invalid Gemini extension name '" + name +
                      "'. Names may only contain letters, numbers, and dashes");

  const fs::path destination = NUVEX_TRY(prepare_plugin_destination(plugins_dir, name));
  const auto candidates = NUVEX_TRY(find_skills(checkout));
  if (candidates.empty()) return base::fail("Plugin '" + name + "' does not contain any Gemini skills");

  auto staged = NUVEX_TRY(stage_checkout(checkout, plugins_dir, name));
  NUVEX_TRY(finish_staged_install(std::move(staged), plugins_dir, name, source, PluginFormat::Gemini, auto_update,
                                  last_update_check));

  PluginInstall install;
  install.name = name;
  install.version = manifest->version;
  install.format = PluginFormat::Gemini;
  install.path = destination;
  install.source = std::string(source);
  for (const auto& candidate : candidates)
    install.skills.push_back({candidate.name, destination / candidate.relative_path});
  return install;
}

}  // namespace nuvex::plugins::gemini
