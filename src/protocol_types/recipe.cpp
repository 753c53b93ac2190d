#include "protocol_types/recipe.hpp"

namespace nuvex::protocol_types {

std::string default_recipe_version() { return "1.0.0"; }

}  // namespace nuvex::protocol_types
