#pragma once

// What a `run` sends first: an instruction file, standard input, a literal
// text, or a recipe.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/recipes/input_config.hpp"
#include "cli/tree/records.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::cli {

struct RunInput {
  InputConfig input;
  // The built recipe of a `--recipe` run.
  std::optional<recipe::Recipe> recipe;
};

// The first source present of `-i` ("-" reads standard input), `-t` and
// `--recipe`. Nothing when there is nothing to run (`--explain` and
// `--render-recipe` have printed the recipe). With no source at all, or
// an instruction file that cannot be read as text, fails (the file's reason is
// printed here, and its error only ends the program with status 1).
base::Result<std::optional<RunInput>> parse_run_input(const InputOptions& options, bool quiet);

}  // namespace nuvex::cli
