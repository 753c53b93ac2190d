#pragma once

// The check a recipe file passes before it is stored as a scheduled job. It
// covers the template validation's ground, but every message names the
// place of the fault as a path into the recipe ("parameters[2]",
// "sub_recipes[0].values") and never repeats the reader's wording or any of
// the file's content, save the names of missing or duplicate fields the
// recipe format knows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe/validate_recipe.hpp"

namespace nuvex::recipe {

class SchedulerRecipeError {
 public:
  // The file cannot be read as a recipe at all.
  static SchedulerRecipeError invalid_format(RecipeFileFormat format) { return SchedulerRecipeError(format, {}); }
  // The recipe reads but is not fit to run.
  static SchedulerRecipeError invalid_recipe(std::string message) {
    return SchedulerRecipeError(std::nullopt, std::move(message));
  }

  // "Invalid JSON recipe", "Invalid YAML recipe", or "Invalid recipe: " and
  // the message.
  std::string display() const;
  const std::optional<RecipeFileFormat>& format() const { return format_; }
  const std::string& message() const { return message_; }

  bool operator==(const SchedulerRecipeError&) const = default;

 private:
  SchedulerRecipeError(std::optional<RecipeFileFormat> format, std::string message)
      : format_(format), message_(std::move(message)) {}

  std::optional<RecipeFileFormat> format_;
  std::string message_;
};

// Prepares `text` as a template within `dir` (none: it may include nothing),
// reads it (a top-level `recipe` key wraps the recipe), completes its
// extensions and checks it: instructions or a prompt, the retry block, the
// parameter limits and rules, parameters against the template's variables
// and the response schema. The recipe keeps its placeholders.
base::Expected<Recipe, SchedulerRecipeError> validate_recipe_for_scheduling(std::string_view text,
                                                                            const std::optional<std::string>& dir,
                                                                            RecipeFileFormat format);

// A name in canonical form: read as a YAML scalar, null is "null", booleans
// "true"/"false" and numbers their canonical text ("1.0" for 1.00); anything
// else comes back unchanged.
std::string normalize_scheduling_parameter_key(std::string_view name);

// "parameters[i]" for each position, separated by ", ".
std::string format_parameter_paths(const std::vector<std::size_t>& positions);

// Where a position in a recipe lies, for turning a reader's failure location
// into a path. Free-form content (schemas, environment maps, sub-recipe
// values) ends a path.
enum class RecipeSchemaContext {
  root,
  scalar,
  scalar_list,
  parameter_list,
  parameter,
  extension_list,
  extension,
  sub_recipe_list,
  sub_recipe,
  settings,
  author,
  response,
  retry,
  check_list,
  check,
  free_form,
};

// The context a field name leads to from `context`, or none for a name the
// recipe format does not list there.
std::optional<RecipeSchemaContext> schema_field(RecipeSchemaContext context, std::string_view name);
// The context of an item of a list context, or none for any other context.
std::optional<RecipeSchemaContext> schema_item(RecipeSchemaContext context);

}  // namespace nuvex::recipe
