#pragma once

// `run --recipe`: the built recipe, with the `--sub-recipe` additions, and
// the first message and system instructions the run takes from it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/recipes/input_config.hpp"
#include "cli/recipes/print_recipe.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::cli::recipes {

// A recipe that cannot be built prints "Error: <reason>" and ends the
// program with status 1; a `--sub-recipe` that cannot be found fails with
// "Could not retrieve sub-recipe '<text>': <reason>". Prints the loading
// banner on standard error unless `quiet`.
base::Result<std::pair<InputConfig, recipe::Recipe>> extract_recipe_info_from_cli(
    std::string_view name, const ParameterValues& params, const std::vector<std::string>& sub_recipes, bool quiet);

}  // namespace nuvex::cli::recipes
