#include "core/recipe/recipe.hpp"

#include "base/yaml.hpp"

namespace nuvex::recipe {

// Multi-line instructions and prompts are laid out by the YAML emitter
// itself, in literal style, so what is written reads back unchanged.
base::Result<std::string> Recipe::to_yaml() const {
  return base::json_to_yaml(to_json(*this), base::YamlWriteOptions{.literal_blocks_for_indented_text = true});
}

}  // namespace nuvex::recipe
