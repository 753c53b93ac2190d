#pragma once

// Recipe text as a template. The text may hold Jinja-syntax placeholders and
// statements filled from parameter values before the recipe is used; it may
// extend, include or import other files of its own directory. Preparing a
// text protects double-brace texts meant for other tools, builds one engine
// environment holding it as "recipe" and collects the variables it reads;
// rendering fills it with values in strict mode.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/yaml_tree.hpp"
#include "core/recipe/recipe.hpp"
#include "jinja/environment.hpp"

namespace nuvex::recipe {

// The recipe file's directory as display text, or none when the text comes
// from no file (then it can extend or include nothing).
using RecipeDir = const std::optional<std::string>&;

// The texts between "{{" and "}}" on one line, in order, duplicates kept.
std::vector<std::string> extract_template_variables(std::string_view text);

// The text with every "{{ ... }}" the engine cannot compile (such as a
// container tool's {{.Names}}) wrapped in a raw section, so it renders as
// written. Plain identifiers and quoted texts are left to the engine.
std::string preprocess_template_variables(std::string_view text);

// The environment holding `text` as the template "recipe" in the given
// undefined-variable mode, with a loader confined to `dir` when one is given.
// A syntax error is the engine's error text.
base::Result<jinja::Environment> add_template_in_env(std::string_view text, RecipeDir dir, jinja::UndefinedMode mode);

struct PreparedRecipeTemplate {
  // What Recipe::from_content parses: the protected text, or, when it
  // extends or includes, that text rendered with no values.
  std::string text;
  // Read without being defined, over every template the environment holds,
  // attribute chains as dotted paths.
  std::set<std::string> variables;
  // Holds the protected, unrendered text as "recipe" and what it loaded.
  jinja::Environment environment;
};

base::Result<PreparedRecipeTemplate> prepare_recipe_template_with_environment(std::string_view text, RecipeDir dir);

struct RenderedRecipe {
  // The rendered document. Its structure is the recipe text's own: every
  // value printed into it is text inside the scalar it was printed in
  // (printed_values.hpp).
  base::YamlNode document;
  // The variable names of preparation.
  std::set<std::string> variables;
};

class ParsedRecipeTemplate {
 public:
  ParsedRecipeTemplate(Recipe recipe, jinja::Environment environment, std::set<std::string> variables)
      : recipe_(std::move(recipe)), environment_(std::move(environment)), variables_(std::move(variables)) {}

  const Recipe& recipe() const { return recipe_; }
  const std::set<std::string>& variables() const { return variables_; }

  // "Failed to render the recipe " and the engine's error on failure, the
  // YAML reader's error (without its place) when the rendered text is no
  // YAML. Only templates loaded while preparing are available.
  base::Result<RenderedRecipe> render(const std::map<std::string, std::string>& values) &&;
  Recipe into_recipe() && { return std::move(recipe_); }

 private:
  Recipe recipe_;
  jinja::Environment environment_;
  std::set<std::string> variables_;
};

base::Result<ParsedRecipeTemplate> parse_recipe_template(std::string_view text, RecipeDir dir);
base::Result<std::pair<Recipe, std::set<std::string>>> parse_recipe_content(std::string_view text, RecipeDir dir);

}  // namespace nuvex::recipe
