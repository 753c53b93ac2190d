// The conversions and checks that the recipe, schedule and session methods
// share.

#include "acp/recipe.hpp"

#include <utility>

#include "acp_sdk/errors.hpp"
#include "base/utf8.hpp"
#include "core/recipe/recipe_dto.hpp"
#include "core/recipe/validate_recipe.hpp"

namespace nuvex::acp {

std::string path_text(const std::filesystem::path& path) { return base::to_valid_utf8(path.native()); }

jsonrpc::ErrorObject recipe_error(std::string_view text) {
  return invalid_params_with_data("recipe: " + std::string(text));
}

namespace {

AcpResult<void> validate_recipe_in(const recipe::Recipe& recipe, const std::optional<std::string>& dir) {
  auto yaml = recipe.to_yaml();
  if (!yaml) return std::unexpected(recipe_error(yaml.error().message()));
  auto parsed = recipe::validate_recipe_template(*yaml, dir);
  if (!parsed) return std::unexpected(recipe_error(parsed.error().message()));
  (void)std::move(*parsed).into_recipe();
  return {};
}

}  // namespace

AcpResult<protocol_types::RecipeDto> recipe_to_dto(recipe::Recipe recipe) {
  auto dto = recipe::to_recipe_dto(std::move(recipe));
  if (!dto) return std::unexpected(recipe_error(dto.error().message()));
  return std::move(*dto);
}

AcpResult<recipe::Recipe> recipe_from_dto(protocol_types::RecipeDto dto) {
  auto recipe = recipe::recipe_from_dto(std::move(dto));
  if (!recipe) return std::unexpected(recipe_error(recipe.error().message()));
  return std::move(*recipe);
}

AcpResult<void> validate_recipe(const recipe::Recipe& recipe, const std::filesystem::path& dir) {
  return validate_recipe_in(recipe, path_text(dir));
}

AcpResult<void> validate_recipe_without_dir(const recipe::Recipe& recipe) {
  return validate_recipe_in(recipe, std::nullopt);
}

jsonrpc::ErrorObject recipe_params_cancelled_error() {
  return acp_sdk::invalid_params(base::Json{{"reason", "recipe_params_cancelled"}});
}

namespace conversions {
base::Result<protocol_types::RecipeListEntryDto> recipe_manifest_to_list_entry_dto(
    std::string id, recipe::Recipe recipe, const std::filesystem::path& file_path, std::string last_modified,
    std::optional<std::string> schedule_cron, std::optional<std::string> slash_command) {
  protocol_types::RecipeListEntryDto entry;
  entry.id = std::move(id);
  entry.recipe = NUVEX_TRY(recipe::to_recipe_dto(std::move(recipe)));
  entry.file_path = path_text(file_path);
  entry.last_modified = std::move(last_modified);
  entry.schedule_cron = std::move(schedule_cron);
  entry.slash_command = std::move(slash_command);
  return entry;
}
}  // namespace conversions

}  // namespace nuvex::acp
