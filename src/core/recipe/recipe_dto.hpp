#pragma once

// Between the recipe record and the form a client sees over the product's
// own ACP methods. Every field maps to the one of the same name; absent stays
// absent and lists keep their order and length. The extension step is where
// the two sides differ: a configuration's empty tool filter means "no
// restriction" and is left out of the client form, and a client form's
// missing description or filter becomes empty again (its `envs` filtered as
// every configuration's are).

#include "base/error.hpp"
#include "core/recipe/recipe.hpp"
#include "protocol_types/custom_requests/recipe.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::recipe {

// Every kind converts; the description is always present in the result.
base::Result<protocol_types::RecipeExtensionDto> to_recipe_extension_dto(config::ExtensionConfig config);

base::Result<protocol_types::RecipeDto> to_recipe_dto(Recipe recipe);
base::Result<Recipe> recipe_from_dto(protocol_types::RecipeDto dto);

}  // namespace nuvex::recipe
