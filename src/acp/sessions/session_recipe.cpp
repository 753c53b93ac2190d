// The recipe operations with which session set-up applies a recipe to a
// session's agent, and the lookup of a recipe file by its id.

#include "acp/sessions/session_recipe.hpp"

#include <mutex>
#include <utility>

#include "acp/recipe.hpp"
#include "core/recipe/build_recipe.hpp"
#include "core/recipe/local_recipes.hpp"
#include "core/recipe/manifest.hpp"
#include "core/recipe/recipe_read.hpp"

namespace nuvex::acp {

std::map<std::string, std::filesystem::path, std::less<>> recipe_index_of(
    const std::vector<recipe::RecipeFileManifest>& manifests) {
  std::map<std::string, std::filesystem::path, std::less<>> paths;
  for (const auto& manifest : manifests) paths.insert_or_assign(manifest.id, manifest.file_path);
  return paths;
}

AcpResult<std::filesystem::path> resolve_recipe_path_by_id(const MethodContext& ctx, std::string_view id) {
  {
    std::lock_guard lock(ctx.recipe_path_index->mu);
    if (const auto it = ctx.recipe_path_index->paths.find(id); it != ctx.recipe_path_index->paths.end())
      return it->second;
  }
  auto paths = recipe_index_of(recipe::list_recipe_file_manifests());
  std::optional<std::filesystem::path> found;
  if (const auto it = paths.find(id); it != paths.end()) found = it->second;
  {
    std::lock_guard lock(ctx.recipe_path_index->mu);
    ctx.recipe_path_index->paths = std::move(paths);
  }
  if (!found) return std::unexpected(invalid_params_with_data("recipe not found: " + std::string(id)));
  return std::move(*found);
}

AcpResult<std::optional<recipe::Recipe>> render_recipe(const recipe::Recipe& recipe,
                                                       const std::filesystem::path& template_dir,
                                                       std::map<std::string, std::string> values) {
  auto yaml = recipe.to_yaml();
  if (!yaml) return std::unexpected(recipe_error(yaml.error().message()));
  recipe::ParameterValues pairs;
  pairs.reserve(values.size());
  for (auto& [key, value] : values) pairs.emplace_back(key, std::move(value));
  auto built = recipe::build_recipe_from_template(*yaml, template_dir, pairs);
  if (built) return std::optional<recipe::Recipe>(std::move(*built));
  if (built.error().kind() == recipe::RecipeError::Kind::MissingParameters) return std::optional<recipe::Recipe>();
  return std::unexpected(internal_error_with_data("recipe: " + built.error().message()));
}

AcpResult<void> apply_recipe(const std::shared_ptr<agents::Agent>& agent, const recipe::Recipe& recipe) {
  if (auto applied = agent->apply_recipe_components(agents::recipe_record_response(recipe), true); !applied)
    return std::unexpected(invalid_params_with_data(applied.error().message()));
  if (recipe.instructions) agent->prompt()->extend_system_prompt("recipe", *recipe.instructions);
  return {};
}

AcpResult<void> apply_session_recipe(const std::shared_ptr<agents::Agent>& agent, const session::Session& session) {
  if (!session.recipe) return {};
  // The row holds the recipe as it was rendered when the session began, its
  // values already printed into it as text. Rendering it again would run
  // whatever template syntax a value carried, so it is applied as stored.
  Json stored = *session.recipe;
  auto recipe = recipe::from_json(stored, base::Tag<recipe::Recipe>{});
  if (!recipe) return std::unexpected(internal_error_with_data("recipe: " + recipe.error().message()));
  return apply_recipe(agent, *recipe);
}

}  // namespace nuvex::acp
