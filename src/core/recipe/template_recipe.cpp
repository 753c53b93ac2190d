#include "core/recipe/template_recipe.hpp"

namespace nuvex::recipe {

std::vector<std::string> extract_template_variables(std::string_view) { return {}; }
std::string preprocess_template_variables(std::string_view text) { return std::string(text); }
base::Result<jinja::Environment> add_template_in_env(std::string_view, RecipeDir, jinja::UndefinedMode) {
  return base::fail("not built yet");
}
base::Result<PreparedRecipeTemplate> prepare_recipe_template_with_environment(std::string_view, RecipeDir) {
  return base::fail("not built yet");
}
base::Result<std::pair<std::string, std::set<std::string>>> ParsedRecipeTemplate::render(
    const std::map<std::string, std::string>&) && {
  return base::fail("not built yet");
}
base::Result<ParsedRecipeTemplate> parse_recipe_template(std::string_view, RecipeDir) {
  return base::fail("not built yet");
}
base::Result<std::pair<Recipe, std::set<std::string>>> parse_recipe_content(std::string_view, RecipeDir) {
  return base::fail("not built yet");
}

}  // namespace nuvex::recipe
