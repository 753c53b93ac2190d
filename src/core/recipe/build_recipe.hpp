#pragma once

// A recipe file and parameter values made into a ready recipe: every
// placeholder filled, every `file` parameter replaced by its file's text,
// every sub-recipe path made absolute. Nothing is written.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe/recipe_error.hpp"

namespace nuvex::recipe {

// Ordered key=value pairs; a later key replaces an earlier one.
using ParameterValues = std::vector<std::pair<std::string, std::string>>;
// Asked for `user_prompt` parameters without a value or default. An empty
// std::function means no callback.
using PromptCallback = std::function<base::Result<std::string>(std::string_view key, std::string_view description)>;
// Turns a `file` parameter's value into its final value.
using FileHandler = std::function<base::Result<std::string>(std::string_view value)>;

struct AppliedValues {
  // The caller's values, `recipe_dir` and every declared parameter's value.
  std::map<std::string, std::string> values;
  // Declared keys that got no value, in declaration order.
  std::vector<std::string> missing;
};

RecipeResult<Recipe> build_recipe_from_template(std::string_view text, const std::filesystem::path& recipe_dir,
                                                const ParameterValues& params, const PromptCallback& prompt = {});

base::Result<AppliedValues> apply_values_to_parameters_with_file_handler(
    const ParameterValues& params, const std::optional<std::vector<RecipeParameter>>& parameters,
    std::string_view recipe_dir, const PromptCallback& prompt, const FileHandler& file_handler);

// The same, `file` values kept as given (nothing is read).
base::Result<AppliedValues> apply_values_to_parameters_without_file_expansion(
    const ParameterValues& params, const std::optional<std::vector<RecipeParameter>>& parameters,
    std::string_view recipe_dir, const PromptCallback& prompt);

}  // namespace nuvex::recipe
