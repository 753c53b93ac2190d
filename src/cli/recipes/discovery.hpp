#pragma once

// Finding a recipe the command line names, and listing the recipes there
// are: first the local library folders, then, when NUVEX_RECIPE_GITHUB_REPO
// names an "owner/name" repository, that repository, listed through `gh api`
// and fetched from a cached clone that `gh` makes and `git` keeps up to date.
//
// The clones and the unpacked recipes live under `$TMPDIR/nuvex-<uid>/`
// (in `repos/` and `recipes/`), a folder that must be this user's own and
// closed to everyone else: a clone another local user planted there would
// otherwise run its recipe here.
//
// Every line printed here (and the output of `gh` and `git`) goes to
// standard error, so that a run's JSON answer or a JSON listing on standard
// output stays clean.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/recipe/read_recipe_file.hpp"

namespace nuvex::cli::recipes {

enum class RecipeSource { Local, GitHub };

struct RecipeInfo {
  std::string name;
  RecipeSource source = RecipeSource::Local;
  std::string path;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool operator==(const RecipeInfo&) const = default;
};

// {"name", "source" ("Local" / "GitHub"), "path", "title", "description"},
// an absent text as null.
base::Json to_json(const RecipeInfo& info);

// The local library first; on a miss, the configured repository (whose
// error then replaces the local one).
base::Result<recipe::RecipeFile> load_recipe_file(std::string_view name);

// Local recipes, then the repository's; a source that fails is left out.
std::vector<RecipeInfo> list_available_recipes();

// The configured repository, when the setting holds any text.
std::optional<std::string> configured_github_repo();

base::Result<void> ensure_gh_authenticated();
base::Result<std::vector<RecipeInfo>> list_github_recipes(std::string_view repo);
base::Result<RecipeInfo> get_github_recipe_info(std::string_view repo, std::string_view dir, std::string_view file);
base::Result<recipe::RecipeFile> retrieve_recipe_from_github(std::string_view name, std::string_view repo);

// `$TMPDIR/nuvex-<uid>`, made 0700 when missing. Fails with "Recipe cache
// folder <path> is not owned by you" when it is not a folder of this user's
// with mode 0700 (a link counts as foreign).
base::Result<std::filesystem::path> recipe_cache_dir();

// `base` joined with a one-component name built from `name`: "/" and "\"
// become "__", ASCII letters, digits, "-", "." and "_" stay, anything else
// becomes "_" ("" gives "_"). Names that end in "." or " " or are dots and
// spaces only fail with "Recipe name does not map to a safe temporary
// directory".
base::Result<std::filesystem::path> temp_child_path(const std::filesystem::path& base, std::string_view name);

// The clone folder of "owner/name": `temp_child_path(base, "owner/name")`.
// Error: "Invalid repository name format" without a "/".
base::Result<std::filesystem::path> get_local_repo_path(const std::filesystem::path& base, std::string_view repo);

// Unpacks the tar stream on `fd` into the existing folder `dest`. Only
// regular files and folders with plain relative names are taken; an
// absolute name, a ".." component, a link, a hard link or a device fails the
// whole unpacking.
base::Result<void> unpack_tar(int fd, const std::filesystem::path& dest);

}  // namespace nuvex::cli::recipes
