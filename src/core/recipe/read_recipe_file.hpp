#pragma once

// Reading recipe files and the files they name. A recipe file is read by
// name inside its canonical folder, without following a link at the file
// itself, as UTF-8 text of at most 1 MiB; its folder is what the recipe's
// includes and sub-recipe paths are resolved against.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/recipe/recipe_error.hpp"

namespace nuvex::recipe {

struct RecipeFile {
  std::string content;
  // Canonical and absolute.
  std::filesystem::path parent_dir;
  // `parent_dir` joined with the file's name.
  std::filesystem::path file_path;
};

// A leading "~/" becomes the home directory; anything else ("~", "~user/x",
// no known home) is returned as given.
std::filesystem::path convert_path_with_tilde_expansion(const std::filesystem::path& path);

// Errors: "Failed to resolve recipe directory <parent>: <reason>", "Recipe
// path has no file name: <path>", "Failed to read recipe file <path>:
// <reason>".
base::Result<RecipeFile> read_recipe_file(const std::filesystem::path& path);

// The whole text of a `file` parameter's file, unbounded and unchanged.
// Error: "Failed to read parameter file <expanded path>: <reason>".
base::Result<std::string> read_parameter_file_content(std::string_view path);

// A sub-recipe's path made canonical and absolute against the recipe's
// folder (an absolute path is only canonicalised). Errors, as causes of an
// invalid recipe: "Sub-recipe file does not exist: <path>", "Failed to
// resolve sub-recipe path <path>: <reason>".
RecipeResult<std::string> resolve_sub_recipe_path(std::string_view sub_recipe_path,
                                                  const std::filesystem::path& recipe_dir);

}  // namespace nuvex::recipe
