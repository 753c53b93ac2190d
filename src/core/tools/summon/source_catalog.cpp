#include "core/tools/summon/source_catalog.hpp"

#include <algorithm>
#include <set>

#include "core/recipe/recipe_read.hpp"
#include "core/recipe/local_recipes.hpp"
#include "core/tools/summon/delegate_settings.hpp"
#include "core/tools/summon/filesystem_sources.hpp"

namespace nuvex::tools::summon {
namespace {

using protocol_types::SourceEntry;
using protocol_types::SourceType;

std::string subrecipe_description(const recipe::SubRecipe& sub) {
  if (sub.description) return *sub.description;
  if (auto file = recipe::load_local_recipe_file(sub.path))
    if (auto parsed = recipe::Recipe::from_content(file->content)) {
      std::string out = parsed->description;
      if (parsed->parameters && !parsed->parameters->empty()) out += "\n" + format_parameters(*parsed->parameters);
      return out;
    }
  return "Subrecipe from " + sub.path;
}

}  // namespace

std::vector<SourceEntry> SourceCatalog::filesystem_sources(const std::filesystem::path& working_dir) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (cache_ && cache_->working_dir == working_dir &&
      std::chrono::duration_cast<std::chrono::seconds>(now - cache_->at).count() <= 59)
    return cache_->sources;
  auto scanned = discover_filesystem_sources(working_dir);
  cache_ = Scan{now, working_dir, scanned};
  return scanned;
}

std::vector<SourceEntry> SourceCatalog::get_sources(std::string_view session_id,
                                                    const std::filesystem::path& working_dir,
                                                    const std::optional<base::Json>* recipe) {
  auto on_disk = filesystem_sources(working_dir);
  std::set<std::string, std::less<>> seen;
  std::vector<SourceEntry> out;
  std::optional<base::Json> read;
  if (!recipe) {
    if (auto session = sessions_->get_session_record(session_id, {})) read = std::move(session->recipe);
    recipe = &read;
  }
  if (*recipe)
    if (auto stored = base::read_json_value<recipe::Recipe>(**recipe); stored && stored->sub_recipes)
      for (const auto& sub : *stored->sub_recipes) {
        if (!seen.insert(sub.name).second) continue;
        SourceEntry entry;
        entry.type = SourceType::Subrecipe;
        entry.name = sub.name;
        entry.description = subrecipe_description(sub);
        entry.path = sub.path;
        entry.writable = true;
        out.push_back(std::move(entry));
      }
  for (auto& entry : on_disk)
    if (seen.insert(entry.name).second) out.push_back(std::move(entry));
  std::ranges::stable_sort(out, [](const SourceEntry& a, const SourceEntry& b) {
    if (a.type != b.type) return static_cast<int>(a.type) < static_cast<int>(b.type);
    return a.name < b.name;
  });
  return out;
}

std::optional<SourceEntry> SourceCatalog::resolve_source(std::string_view session_id,
                                                         const std::filesystem::path& working_dir,
                                                         std::string_view name,
                                                         const std::optional<base::Json>* recipe) {
  for (auto& entry : get_sources(session_id, working_dir, recipe))
    if (entry.name == name) return std::move(entry);
  return std::nullopt;
}

void SourceCatalog::clear() {
  std::lock_guard lock(mu_);
  cache_.reset();
}

}  // namespace nuvex::tools::summon
