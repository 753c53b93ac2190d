#pragma once

// What a `run` sends first: an instruction file, standard input, a literal
// text, or a recipe.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli {

struct InputConfig {
  // The first user message.
  std::optional<std::string> contents;
  // From `--system`.
  std::optional<std::string> additional_system_prompt;
};

struct RunInput {
  InputConfig input;
  // The recipe of the run in its JSON form.
  std::optional<base::Json> recipe;
};

// The first source present of `-i` ("-" reads standard input), `-t` and
// `--recipe`. Nothing when there is nothing to run. With no source at all, or
// an instruction file that cannot be read as text, fails (the file's reason is
// printed here, and its error only ends the program with status 1).
base::Result<std::optional<RunInput>> parse_run_input(const InputOptions& options, bool quiet);

}  // namespace nuvex::cli
