#include "core/recipe/recipe.hpp"

namespace nuvex::recipe {

// Kept apart from the other writers: how multi-line instructions and prompts
// are laid out is the YAML emitter's business alone, with no pass over the
// text it wrote.
base::Result<std::string> Recipe::to_yaml() const { return base::json_to_yaml(to_json(*this)); }

}  // namespace nuvex::recipe
