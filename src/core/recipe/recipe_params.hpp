#pragma once

// What the session store needs of recipes while they are kept in their JSON
// form: trimming parameter definitions the recipe no longer uses.

#include "base/json.hpp"

namespace nuvex::recipe {

using base::Json;

// The recipe with only the parameters its text reads as template variables
// (see `strip_unreferenced_parameters(Recipe)`), written back in the
// recipe's own JSON form. A list that ends up empty is removed; a recipe
// without parameters comes back as it was, as does a value that does not
// read as a recipe. Never fails.
Json strip_unreferenced_parameters(Json recipe);

}  // namespace nuvex::recipe
