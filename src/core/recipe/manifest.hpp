#pragma once

// The library's recipe files as entries a client can list and refer to by a
// short id that stays the same as long as the file's path does.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::recipe {

struct RecipeFileManifest {
  // `short_id_from_path` of `file_path`.
  std::string id;
  // With its sub-recipe paths made absolute.
  Recipe recipe;
  // The library folder joined with the file's name.
  std::filesystem::path file_path;
  // RFC 3339 in UTC: "2026-01-02T03:04:05.123+00:00".
  std::string last_modified;
};

// 16 lowercase hex digits: SipHash-1-3 under the zero key of the path's bytes
// followed by 0xFF.
std::string short_id_from_path(std::string_view path);

// `Recipe::from_file_path` with the sub-recipe paths resolved against the file.
base::Result<Recipe> load_recipe_from_path(const std::filesystem::path& path);

// The library's recipes, newest first (equal times keep the listing order).
std::vector<RecipeFileManifest> list_recipe_file_manifests();

// Each sub-recipe path that resolves against the file's folder becomes
// canonical and absolute; one that does not stays as written.
void resolve_recipe_sub_recipe_paths(Recipe& recipe, const std::filesystem::path& recipe_file);

}  // namespace nuvex::recipe
