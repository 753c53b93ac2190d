#pragma once

// Why a recipe could not be built for a run: declared parameters that got no
// value (the command line turns these into the `--params` it would take), or
// anything else about the recipe, kept as the error that said so.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace nuvex::recipe {

class RecipeError {
 public:
  enum class Kind { MissingParameters, InvalidRecipe };

  static RecipeError missing_parameters(std::vector<std::string> keys);
  static RecipeError invalid_recipe(base::Error cause);

  Kind kind() const { return kind_; }
  // The keys without a value, in declaration order (MissingParameters).
  const std::vector<std::string>& missing() const { return missing_; }
  // What was wrong (InvalidRecipe).
  const base::Error& cause() const { return cause_; }

  // "Missing required parameters: [\"a\", \"b\"]" or "Invalid recipe: " and
  // the cause's outermost message.
  std::string message() const;

  // As a plain error whose message is `message()` and which carries this
  // value, for callers that only pass errors on.
  base::Error to_error() const;

 private:
  RecipeError(Kind kind, std::vector<std::string> missing, base::Error cause)
      : kind_(kind), missing_(std::move(missing)), cause_(std::move(cause)) {}

  Kind kind_;
  std::vector<std::string> missing_;
  base::Error cause_;
};

template <class T>
using RecipeResult = base::Expected<T, RecipeError>;

}  // namespace nuvex::recipe
