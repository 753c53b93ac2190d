#pragma once

// The texts the command line prints about a recipe: the banner before a
// recipe run, the explanation of `run --explain`, and the parameters a run
// would use or still needs.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/recipe/recipe.hpp"
#include "term/style.hpp"

namespace nuvex::cli::recipes {

using ParameterValues = std::vector<std::pair<std::string, std::string>>;
using ValueMap = std::map<std::string, std::string>;

// Title, description and the values given, all on standard error so that
// the run's own answer stays alone on standard output.
void print_recipe_info(const recipe::Recipe& recipe, const ParameterValues& params);

// Title, description and the declared parameters, on standard output.
void print_recipe_explanation(const recipe::Recipe& recipe);

// "   <key>[ (built-in)]: <value>" per entry.
void print_parameters_with_values(const ValueMap& values, term::Stream stream = term::Stream::Out);

// The values used, then what is missing and the `--params` that would give it.
void print_required_parameters_for_template(const ValueMap& values, const std::vector<std::string>& missing);

// "--params <key>=your_value" per key, joined with spaces.
std::string missing_parameters_command_line(const std::vector<std::string>& missing);

}  // namespace nuvex::cli::recipes
