#pragma once

// What the session store needs of recipes while they are kept in their JSON
// form: trimming parameter definitions the recipe no longer uses.

#include "base/json.hpp"

namespace nuvex::recipe {

using base::Json;

// The recipe with only the entries of "parameters" whose "key" one of its
// other texts reads as a template variable ({{ name }}, {{ name | filter }},
// {% if name %}, ...). `recipe_dir` is built in, never a parameter. A list
// that ends up empty is removed; a recipe without parameters, or whose
// templates do not parse, comes back unchanged. Never fails.
Json strip_unreferenced_parameters(Json recipe);

}  // namespace nuvex::recipe
