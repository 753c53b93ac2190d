#include "core/recipe/recipe_params.hpp"

#include "core/recipe/recipe.hpp"
#include "core/recipe/recipe_read.hpp"
#include "core/recipe/validate_recipe.hpp"

namespace nuvex::recipe {

Json strip_unreferenced_parameters(Json recipe) {
  if (!recipe.is_object()) return recipe;
  auto parameters = recipe.find("parameters");
  if (parameters == recipe.end() || !parameters->is_array()) return recipe;
  if (parameters->empty()) {
    recipe.erase(parameters);
    return recipe;
  }
  auto read = read_recipe_json_value(recipe);
  if (!read) return recipe;
  return to_json(strip_unreferenced_parameters(std::move(*read)));
}

}  // namespace nuvex::recipe
