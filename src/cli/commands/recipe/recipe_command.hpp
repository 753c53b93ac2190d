#pragma once

// `nuvex recipe validate | deeplink | open | list`.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/tree/records.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::cli::recipe_command {

using ParameterMap = std::map<std::string, std::string>;

base::Result<void> handle_recipe_subcommand(const RecipeCommand& command);

base::Result<void> handle_validate(std::string_view recipe_name);
// The printed link.
base::Result<std::string> handle_deeplink(std::string_view recipe_name, const std::vector<std::string>& params);
base::Result<void> handle_open(std::string_view recipe_name, const std::vector<std::string>& params);
base::Result<void> handle_list(std::string_view format, bool verbose);

// "key=value" texts split at the first "="; a later key replaces an earlier
// one. Error: "Invalid parameter format: '<text>'. Expected format: key=value".
base::Result<ParameterMap> parse_params(const std::vector<std::string>& params);

// "velmora://recipe?config=<encoded recipe>" then "&<key>=<value>" per entry,
// both percent-encoded (`net::percent_encode`).
std::string deeplink_text(std::string_view encoded_recipe, const ParameterMap& params);

// The validated recipe's link, with the recipe.
base::Result<std::pair<std::string, recipe::Recipe>> generate_deeplink(std::string_view recipe_name,
                                                                       const ParameterMap& params);

}  // namespace nuvex::cli::recipe_command
