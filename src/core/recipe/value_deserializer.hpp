#pragma once

// Reading a `Recipe` from a YAML value tree, with the place of the first
// fault. Used where a user must be told which field is wrong (checking a
// recipe before it is scheduled) and, in its text form, by the recipe text
// reader.

#include <cstddef>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/yaml_tree.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::recipe {

// One step from the root to a value: a mapping key, a sequence index, or a
// step the reader could not name.
struct RecipePathStep {
  enum class Kind { key, index, unknown };
  Kind kind = Kind::unknown;
  std::string key;
  std::size_t index = 0;

  bool operator==(const RecipePathStep&) const = default;
};

using RecipePath = std::vector<RecipePathStep>;

// Keys joined by "." (none before the first), indices as "[n]" right after
// the step before, unknown steps "?", and the root itself ".":
// "parameters[2].key", "extensions[0]".
std::string format_recipe_path(const RecipePath& path);

struct RecipeValueFailure {
  RecipePath path;
  std::string message;
};

// Reads the recipe from a document already rendered into a tree. Wherever a
// text is wanted any scalar is taken and turned into text from its value:
// null is "null", booleans "true"/"false", numbers their own text made from
// the parsed number (1.00 reads "1.0"); text is never turned into a number or
// a boolean. A null list is empty, a null record an empty mapping, tags are
// looked through, and a choice may be given as a tag (`!select`). Extension
// entries and success checks are read whole with every value of its own kind.
// The first failure ends the read, located at the innermost value being read.
base::Expected<Recipe, RecipeValueFailure> read_recipe_value(const base::YamlNode& root);

namespace detail {

// How the tree readers turn a value into a text.
enum class TreeReadMode {
  // Recipe text: a scalar's characters as written ("1.00", "True", "~").
  text,
  // A rendered value: text made from the scalar's value (`read_recipe_value`).
  value,
  // Only text is text, a null record is refused.
  strict,
};

base::Expected<Recipe, RecipeValueFailure> read_recipe_tree(const base::YamlNode& root, TreeReadMode mode);

}  // namespace detail

}  // namespace nuvex::recipe
