#include "core/recipe/validate_recipe.hpp"

namespace nuvex::recipe {

base::Result<Recipe> ValidatedRecipeTemplate::render(const std::map<std::string, std::string>&) && {
  return base::fail("not built yet");
}
base::Result<ValidatedRecipeTemplate> validate_recipe_template(std::string_view, RecipeDir) {
  return base::fail("not built yet");
}
base::Result<Recipe> validate_recipe_template_from_file(const RecipeFile&) { return base::fail("not built yet"); }
base::Result<std::pair<Recipe, std::set<std::string>>> parse_and_validate_parameters(std::string_view, RecipeDir) {
  return base::fail("not built yet");
}
base::Result<void> validate_optional_parameters(const std::optional<std::vector<RecipeParameter>>&) {
  return base::fail("not built yet");
}
base::Result<void> validate_parameter_limits(const std::vector<RecipeParameter>&) {
  return base::fail("not built yet");
}
base::Result<void> validate_parameters_in_template(const std::optional<std::vector<RecipeParameter>>&,
                                                   const std::set<std::string>&) {
  return base::fail("not built yet");
}
base::Result<void> validate_recipe_non_parameter_invariants(const Recipe&) { return base::fail("not built yet"); }
base::Result<void> validate_retry_config(const Recipe&) { return base::fail("not built yet"); }
base::Result<void> validate_json_schema(const base::Json&) { return base::fail("not built yet"); }
Recipe strip_unreferenced_parameters(Recipe recipe) { return recipe; }
RecipeFileFormat recipe_file_format(const std::filesystem::path&) { return RecipeFileFormat::Yaml; }

}  // namespace nuvex::recipe
