#include "core/recipe/manifest.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/siphash.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/recipe/local_recipes.hpp"
#include "core/recipe/read_recipe_file.hpp"

namespace nuvex::recipe {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const std::chrono::system_clock::time_point time(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return base::format_rfc3339_utc_offset(time);
}

}  // namespace

std::string short_id_from_path(std::string_view path) {
  std::string bytes(path);
  bytes.push_back('\xff');
  return fmt::format("{:016x}", base::siphash_1_3(0, 0, bytes));
}

base::Result<Recipe> load_recipe_from_path(const fs::path& path) {
  Recipe recipe = NUVEX_TRY(Recipe::from_file_path(path));
  resolve_recipe_sub_recipe_paths(recipe, path);
  return recipe;
}

std::vector<RecipeFileManifest> list_recipe_file_manifests() {
  std::vector<RecipeFileManifest> manifests;
  for (auto& [path, recipe] : list_local_recipes()) {
    auto last_modified = modification_time(path);
    if (!last_modified) continue;
    resolve_recipe_sub_recipe_paths(recipe, path);
    manifests.push_back(RecipeFileManifest{
        .id = short_id_from_path(base::to_valid_utf8(path.native())),
        .recipe = std::move(recipe),
        .file_path = path,
        .last_modified = std::move(*last_modified),
    });
  }
  std::ranges::stable_sort(manifests, std::ranges::greater{}, &RecipeFileManifest::last_modified);
  return manifests;
}

void resolve_recipe_sub_recipe_paths(Recipe& recipe, const fs::path& recipe_file) {
  const fs::path dir = recipe_file.parent_path();
  if (dir.empty() || !recipe.sub_recipes) return;
  for (SubRecipe& sub_recipe : *recipe.sub_recipes) {
    if (auto resolved = resolve_sub_recipe_path(sub_recipe.path, dir)) sub_recipe.path = std::move(*resolved);
  }
}

}  // namespace nuvex::recipe
