#include "core/recipe/recipe_error.hpp"

#include "base/json.hpp"

namespace nuvex::recipe {

RecipeError RecipeError::missing_parameters(std::vector<std::string> keys) {
  return RecipeError(Kind::MissingParameters, std::move(keys), base::Error(""));
}

RecipeError RecipeError::invalid_recipe(base::Error cause) {
  return RecipeError(Kind::InvalidRecipe, {}, std::move(cause));
}

std::string RecipeError::message() const {
  if (kind_ == Kind::InvalidRecipe) return "Invalid recipe: " + cause_.message();
  std::string out = "Missing required parameters: [";
  for (std::size_t i = 0; i < missing_.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::to_compact(base::Json(missing_[i]));
  }
  return out + "]";
}

base::Error RecipeError::to_error() const { return base::Error::of(*this, message()); }

}  // namespace nuvex::recipe
