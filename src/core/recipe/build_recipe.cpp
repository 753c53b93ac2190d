#include "core/recipe/build_recipe.hpp"

namespace nuvex::recipe {

RecipeResult<Recipe> build_recipe_from_template(std::string_view, const std::filesystem::path&, const ParameterValues&,
                                                const PromptCallback&) {
  return std::unexpected(RecipeError::invalid_recipe(base::Error("not built yet")));
}
base::Result<AppliedValues> apply_values_to_parameters_with_file_handler(
    const ParameterValues&, const std::optional<std::vector<RecipeParameter>>&, std::string_view, const PromptCallback&,
    const FileHandler&) {
  return base::fail("not built yet");
}
base::Result<AppliedValues> apply_values_to_parameters_without_file_expansion(
    const ParameterValues&, const std::optional<std::vector<RecipeParameter>>&, std::string_view,
    const PromptCallback&) {
  return base::fail("not built yet");
}

}  // namespace nuvex::recipe
