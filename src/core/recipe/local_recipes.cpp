#include "core/recipe/local_recipes.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "store/config/paths.hpp"

namespace nuvex::recipe {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) { return base::to_valid_utf8(path.native()); }

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// The current folder joined with `relative`, or `relative` itself when the
// current folder cannot be read (it then resolves to nothing).
fs::path in_current_dir(const fs::path& relative) {
  const auto cwd = current_dir();
  return cwd ? *cwd / relative : relative;
}

bool is_recipe_extension(const fs::path& file) {
  const std::string extension = base::to_valid_utf8(file.extension().native());
  return extension == ".yaml" || extension == ".json";
}

// Nothing when the folder cannot be read through: a half-read folder would
// show some of its recipes and hide others without saying so.
std::optional<std::vector<std::pair<fs::path, Recipe>>> scan_directory_for_recipes(const fs::path& dir) {
  std::vector<std::pair<fs::path, Recipe>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path path = it->path();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec || !is_recipe_extension(path)) continue;
    auto recipe = Recipe::from_file_path(path);
    if (!recipe) {
      base::log::error(fmt::format("Failed to load recipe from file {}: {}", display(path), recipe.error().message()));
      continue;
    }
    found.emplace_back(path, std::move(*recipe));
  }
  if (ec) return std::nullopt;
  return found;
}

bool holds_recipe_named(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  for (const char* extension : {".yaml", ".json"}) {
    if (fs::is_regular_file(dir / (std::string(name) + extension), ec)) return true;
  }
  return false;
}

bool is_alphanumeric(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

std::string generate_recipe_filename(std::string_view title) {
  const std::string lower = base::to_lower(title);
  std::string kept;
  for (std::size_t pos = 0; pos < lower.size();) {
    const auto d = base::decode_code_point(lower, pos);
    if (d.valid && (d.value == U'-' || is_alphanumeric(d.value) || base::is_white_space(d.value))) {
      kept.append(lower, pos, d.size);
    }
    pos += d.size;
  }
  std::string name;
  for (std::string_view word : base::split_white_space(kept)) {
    if (!name.empty()) name += '-';
    name += word;
  }
  return name.empty() ? "untitled-recipe" : name;
}

bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::vector<fs::path> local_recipe_dirs() {
  std::vector<fs::path> dirs;
  // The user's own folders come before the project's, so a checkout cannot
  // shadow a recipe the user keeps under the same name.
  if (const char* value = std::getenv("NUVEX_RECIPE_PATH"); value && base::is_valid_utf8(value)) {
    std::string_view rest(value);
    while (true) {
      const auto colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.push_back(get_recipe_library_dir(true));
  if (const auto home = config::Paths::home_dir()) dirs.push_back(*home / ".agents" / "recipes");
  dirs.push_back(current_dir().value_or(fs::path(".")));
  dirs.push_back(get_recipe_library_dir(false));
  dirs.push_back(in_current_dir(fs::path(".agents") / "recipes"));

  std::vector<fs::path> unique;
  for (fs::path& dir : dirs) {
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    if (!ec) dir = std::move(canonical);
    if (std::ranges::find(unique, dir) == unique.end()) unique.push_back(std::move(dir));
  }
  return unique;
}

fs::path get_recipe_library_dir(bool global) {
  if (global) return config::Paths::config_dir() / "recipes";
  return in_current_dir(fs::path(".nuvex") / "recipes");
}

std::vector<std::pair<fs::path, Recipe>> list_local_recipes() {
  std::vector<std::pair<fs::path, Recipe>> recipes;
  for (const fs::path& dir : local_recipe_dirs()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec) || ec) continue;
    auto found = scan_directory_for_recipes(dir);
    if (!found) continue;
    std::ranges::move(*found, std::back_inserter(recipes));
  }
  return recipes;
}

base::Result<RecipeFile> load_local_recipe_file(std::string_view name) {
  const std::string text(name);
  if (name.ends_with(".yaml") || name.ends_with(".json")) return read_recipe_file(fs::path(text));
  if (name.find_first_of("/\\") != std::string_view::npos || name.starts_with('.') || name.starts_with('~') ||
      fs::path(text).has_extension()) {
    return base::fail("Recipe file " + text + " is not a json or yaml file");
  }
  const std::vector<fs::path> dirs = local_recipe_dirs();
  for (auto dir = dirs.begin(); dir != dirs.end(); ++dir) {
    for (const char* extension : {".yaml", ".json"}) {
      auto file = read_recipe_file(*dir / (text + extension));
      if (!file) continue;
      for (auto later = std::next(dir); later != dirs.end(); ++later) {
        if (!holds_recipe_named(*later, text)) continue;
        const std::string warning = fmt::format("warning: recipe '{}' is also in {}; using {}\n", text, display(*later),
                                                display(file->file_path));
        std::fputs(warning.c_str(), stderr);
      }
      return file;
    }
  }
  std::string searched;
  for (const fs::path& dir : dirs) {
    if (!searched.empty()) searched += ':';
    searched += display(dir);
  }
  return base::fail(fmt::format("\u2139\ufe0f  Failed to retrieve {0}.yaml or {0}.json in {1}", text, searched));
}

base::Result<fs::path> save_recipe_to_file(Recipe recipe, const std::optional<fs::path>& target) {
  const std::string yaml = NUVEX_TRY(recipe.to_yaml());
  if (target) {
    const fs::path parent = target->parent_path();
    if (parent.empty()) return base::fail("Recipe path has no parent: " + display(*target));
    const fs::path name = target->filename();
    if (name.empty() || name == "." || name == "..") {
      return base::fail("Recipe path has no file name: " + display(*target));
    }
    NUVEX_TRY(base::write_source_file(parent, name, yaml));
    return *target;
  }

  const fs::path library = get_recipe_library_dir(true);
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) return base::fail("Failed to create recipe library " + display(library) + ": " + ec.message());
  const fs::path dir = fs::canonical(library, ec);
  if (ec) return base::fail("Failed to resolve recipe library " + display(library) + ": " + ec.message());
  const std::string base_name = generate_recipe_filename(recipe.title);
  while (true) {
    std::string file_name = base_name + ".yaml";
    for (int n = 1; something_at(dir / file_name); ++n) file_name = fmt::format("{}-{}.yaml", base_name, n);
    auto created = base::create_source_file(dir, file_name, yaml);
    if (created) return dir / file_name;
    // Another writer took the name between the test and the creation.
    if (base::file_error_code(created.error()) != std::errc::file_exists) return std::unexpected(created.error());
  }
}

}  // namespace nuvex::recipe
