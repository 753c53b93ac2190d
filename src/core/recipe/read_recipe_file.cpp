#include "core/recipe/read_recipe_file.hpp"

#include <system_error>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "provider_types/prompt_read_limit.hpp"
#include "store/config/paths.hpp"

namespace nuvex::recipe {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& path) { return base::to_valid_utf8(path.native()); }

std::string reason(const base::Error& error) { return base::file_error_code(error).message(); }

}  // namespace

fs::path convert_path_with_tilde_expansion(const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() < 2 || !text.starts_with("~/") || !base::is_valid_utf8(text)) return path;
  const auto home = config::Paths::home_dir();
  if (!home) return path;
  return *home / text.substr(2);
}

base::Result<RecipeFile> read_recipe_file(const fs::path& given) {
  const fs::path path = convert_path_with_tilde_expansion(given);
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::path dir = fs::canonical(parent, ec);
  if (ec) return base::fail("Failed to resolve recipe directory " + display(parent) + ": " + ec.message());
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return base::fail("Recipe path has no file name: " + display(path));
  auto content = base::read_source_file(dir, name);
  if (!content) return base::fail("Failed to read recipe file " + display(path) + ": " + content.error().message());
  RecipeFile out;
  out.content = std::move(*content);
  out.file_path = dir / name;
  out.parent_dir = std::move(dir);
  return out;
}

base::Result<std::string> read_parameter_file_content(std::string_view given) {
  const fs::path path = convert_path_with_tilde_expansion(fs::path(given));
  auto bytes = base::read_file_within(path, provider_types::kPromptReadLimit);
  if (!bytes) return base::fail("Failed to read parameter file " + display(path) + ": " + reason(bytes.error()));
  if (!base::is_valid_utf8(*bytes)) {
    return base::fail("Failed to read parameter file " + display(path) + ": stream did not contain valid UTF-8");
  }
  return std::move(*bytes);
}

RecipeResult<std::string> resolve_sub_recipe_path(std::string_view sub_recipe_path, const fs::path& recipe_dir) {
  const fs::path given(sub_recipe_path);
  const fs::path joined = given.is_absolute() ? given : recipe_dir / given;
  std::error_code ec;
  const auto status = fs::status(joined, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(
        RecipeError::invalid_recipe(base::Error("Sub-recipe file does not exist: " + display(joined))));
  }
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) {
    return std::unexpected(RecipeError::invalid_recipe(
        base::Error("Failed to resolve sub-recipe path " + display(joined) + ": " + ec.message())));
  }
  return display(canonical);
}

}  // namespace nuvex::recipe
