#include <sys/stat.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/recipe/build_recipe.hpp"
#include "core/recipe/validate_recipe_for_scheduling.hpp"
#include "core/scheduler/scheduler.hpp"

namespace nuvex::scheduler {

namespace {

struct ReadRecipe {
  std::string text;
  recipe::Recipe recipe;
  std::optional<std::string> dir;
};

SchedulerResult<ReadRecipe> read_and_validate(const std::filesystem::path& path) {
  auto fd = open_regular_schedule_recipe(path);
  if (!fd) return std::unexpected(SchedulerError::recipe_load("Cannot read recipe file: " + fd.error().message()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    const std::error_code ec(errno, std::system_category());
    return std::unexpected(SchedulerError::recipe_load("Cannot inspect recipe file: " + ec.message()));
  }
  const std::string too_large = fmt::format("Recipe file exceeds the {} byte limit", kMaxRecipeBytes);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecipeBytes)
    return std::unexpected(SchedulerError::recipe_load(too_large));
  auto text = base::read_to_end(fd->get(), kMaxRecipeBytes + 1);
  if (!text) return std::unexpected(SchedulerError::recipe_load("Cannot read recipe file: " + text.error().message()));
  if (text->size() > kMaxRecipeBytes) return std::unexpected(SchedulerError::recipe_load(too_large));
  const auto format = recipe::recipe_file_format(path);
  if (!base::is_valid_utf8(*text))
    return std::unexpected(SchedulerError::recipe_load(
        format == recipe::RecipeFileFormat::Json ? "Invalid JSON recipe" : "Invalid YAML recipe"));
  std::optional<std::string> dir;
  if (path.has_parent_path()) dir = base::to_valid_utf8(path.parent_path().native());
  auto valid = recipe::validate_recipe_for_scheduling(*text, dir, format);
  if (!valid) return std::unexpected(SchedulerError::recipe_load(valid.error().display()));
  return ReadRecipe{std::move(*text), std::move(*valid), std::move(dir)};
}

}  // namespace

SchedulerResult<std::string> read_validated_schedule_recipe(const std::filesystem::path& path) {
  return NUVEX_TRY(read_and_validate(path)).text;
}

SchedulerResult<std::string> read_validated_schedule_recipe(
    const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& values) {
  auto read = NUVEX_TRY(read_and_validate(path));
  auto applied = recipe::apply_values_to_parameters_without_file_expansion(values, read.recipe.parameters,
                                                                           read.dir.value_or(""), {});
  if (!applied) return std::unexpected(SchedulerError::recipe_load(applied.error().message()));
  if (!applied->missing.empty())
    return std::unexpected(
        SchedulerError::recipe_load(recipe::RecipeError::missing_parameters(std::move(applied->missing)).message()));
  return std::move(read.text);
}

}  // namespace nuvex::scheduler
