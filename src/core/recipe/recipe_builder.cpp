#include "core/recipe/recipe_builder.hpp"

namespace nuvex::recipe {

base::Result<Recipe> RecipeBuilder::build() && {
  if (!title_) return base::fail("Title is required");
  if (!description_) return base::fail("Description is required");
  if (!r_.instructions && !r_.prompt) return base::fail("At least one of 'prompt' or 'instructions' is required");
  r_.title = std::move(*title_);
  r_.description = std::move(*description_);
  return std::move(r_);
}

}  // namespace nuvex::recipe
