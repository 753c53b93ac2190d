#include "core/recipe/local_recipes.hpp"

namespace nuvex::recipe {

std::vector<std::filesystem::path> local_recipe_dirs() { return {}; }

std::filesystem::path get_recipe_library_dir(bool) { return {}; }

std::vector<std::pair<std::filesystem::path, Recipe>> list_local_recipes() { return {}; }

base::Result<RecipeFile> load_local_recipe_file(std::string_view) { return base::fail("not built yet"); }

base::Result<std::filesystem::path> save_recipe_to_file(Recipe, const std::optional<std::filesystem::path>&) {
  return base::fail("not built yet");
}

}  // namespace nuvex::recipe
