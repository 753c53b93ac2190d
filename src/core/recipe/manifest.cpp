#include "core/recipe/manifest.hpp"

namespace nuvex::recipe {

std::string short_id_from_path(std::string_view) { return {}; }

base::Result<Recipe> load_recipe_from_path(const std::filesystem::path&) { return base::fail("not built yet"); }

std::vector<RecipeFileManifest> list_recipe_file_manifests() { return {}; }

void resolve_recipe_sub_recipe_paths(Recipe&, const std::filesystem::path&) {}

}  // namespace nuvex::recipe
