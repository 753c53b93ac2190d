#pragma once

// The user's local library of recipe files: which folders make it up, the
// recipes in them, finding one by short name and saving recipes as YAML.
// Nothing is cached; every call reads the file system and the environment
// again.

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/recipe/read_recipe_file.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::recipe {

// The library folders in lookup order: the user's own (each piece of
// NUVEX_RECIPE_PATH in order, `<config>/recipes`, `~/.agents/recipes`), then
// the project's (".", `./.nuvex/recipes`, `./.agents/recipes`). Each is
// canonical when it can be made so, else as written; a folder reached twice
// keeps its first place.
std::vector<std::filesystem::path> local_recipe_dirs();

// `<config>/recipes` when global, `./.nuvex/recipes` (absolute) otherwise.
std::filesystem::path get_recipe_library_dir(bool global);

// Every recipe file ("*.yaml", "*.json") of the library folders, in folder
// order; unreadable folders are skipped and unparsable files logged.
std::vector<std::pair<std::filesystem::path, Recipe>> list_local_recipes();

// A name ending in ".yaml" or ".json" is read as a path; any other name is
// looked up as `<name>.yaml` then `<name>.json` in each folder in order. A
// name also found in a later folder is reported on standard error.
base::Result<RecipeFile> load_local_recipe_file(std::string_view name);

// Writes `recipe` as YAML to `target`, or without one to a fresh file in the
// global library named after its title ("daily-report.yaml", then
// "daily-report-1.yaml", ...). Returns the path written.
base::Result<std::filesystem::path> save_recipe_to_file(Recipe recipe,
                                                        const std::optional<std::filesystem::path>& target);

}  // namespace nuvex::recipe
