#pragma once

// A recipe named on the command line, built with its `--params` values, or
// shown instead of run (`--explain`, `--render-recipe`).

#include <string_view>

#include "base/error.hpp"
#include "cli/recipes/print_recipe.hpp"
#include "core/recipe/build_recipe.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::cli::recipes {

// Asks on the terminal for a `user_prompt` parameter that has no value;
// none when the input is no terminal (the parameter is then missing).
recipe::PromptCallback create_user_prompt_callback();

// Finds and builds the recipe. Missing values fail with "Please provide the
// following parameters in the command line: --params <key>=your_value ...";
// any other recipe error with its own text.
base::Result<recipe::Recipe> load_recipe(std::string_view name, const ParameterValues& params);

// Prints the recipe, the values it would use and what it still needs;
// builds nothing and asks nothing.
base::Result<void> explain_recipe(std::string_view name, const ParameterValues& params);

// Prints the built recipe as YAML.
base::Result<void> render_recipe_as_yaml(std::string_view name, const ParameterValues& params);

}  // namespace nuvex::cli::recipes
