#pragma once

// Whether a recipe template may be used: its parameters agree with the
// variables its text reads, stay within fixed limits and follow the rules on
// optional and file parameters; the recipe has instructions or a prompt, a
// valid retry section and a usable response schema. Only a validated
// template is rendered, and the rendered recipe is checked again.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/recipe/read_recipe_file.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe/template_recipe.hpp"

namespace nuvex::recipe {

inline constexpr std::size_t kMaxRecipeParameters = 32;
inline constexpr std::size_t kMaxSelectOptions = 200;
inline constexpr std::size_t kMaxSerializedParametersBytes = 128 * 1024;

class ValidatedRecipeTemplate {
 public:
  explicit ValidatedRecipeTemplate(ParsedRecipeTemplate parsed) : parsed_(std::move(parsed)) {}

  const Recipe& recipe() const { return parsed_.recipe(); }
  const std::set<std::string>& variables() const { return parsed_.variables(); }

  // Rendered in strict mode, read as a recipe and checked like the template.
  base::Result<Recipe> render(const std::map<std::string, std::string>& values) &&;
  Recipe into_recipe() && { return std::move(parsed_).into_recipe(); }

 private:
  ParsedRecipeTemplate parsed_;
};

base::Result<ValidatedRecipeTemplate> validate_recipe_template(std::string_view text, RecipeDir dir);
// The template's recipe, placeholders in place.
base::Result<Recipe> validate_recipe_template_from_file(const RecipeFile& file);
// Parsing and the parameter checks, without the recipe rules.
base::Result<std::pair<Recipe, std::set<std::string>>> parse_and_validate_parameters(std::string_view text,
                                                                                     RecipeDir dir);

base::Result<void> validate_optional_parameters(const std::optional<std::vector<RecipeParameter>>& parameters);
base::Result<void> validate_parameter_limits(const std::vector<RecipeParameter>& parameters);
base::Result<void> validate_parameters_in_template(const std::optional<std::vector<RecipeParameter>>& parameters,
                                                   const std::set<std::string>& variables);
base::Result<void> validate_recipe_non_parameter_invariants(const Recipe& recipe);
base::Result<void> validate_retry_config(const Recipe& recipe);
base::Result<void> validate_json_schema(const base::Json& schema);

// Keeps only the parameters the recipe's text reads, in their order; none
// left (or an empty list) leaves the list absent. A recipe that cannot be
// written or parsed as a template comes back unchanged.
Recipe strip_unreferenced_parameters(Recipe recipe);

enum class RecipeFileFormat { Json, Yaml };
// Json for a ".json" extension in any letter case, else Yaml.
RecipeFileFormat recipe_file_format(const std::filesystem::path& path);

}  // namespace nuvex::recipe
