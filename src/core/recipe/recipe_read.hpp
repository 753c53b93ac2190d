#pragma once

// The readers of the recipe record. Each returns the first error it meets.
//
// Recipe text (files, anything a person wrote), YAML or JSON alike: a text
// field takes any scalar exactly as written (an unquoted 1.00 is the text
// "1.00", `True` "True", a `default` of 5 the text "5", a required text written
// `null` the text "null"), a null optional text is absent, an empty record
// reads as an empty mapping, a key that is a list or a map is refused, and an
// error about a value below the document starts with its path:
// "sub_recipes[0]: missing field `path`". Numbers and booleans must still be
// numbers and booleans.
//
// Stored JSON (deep links, the sessions database, session files): every
// value has its JSON type, errors carry no path, and a record may also be an
// array holding all its values in key order.
//
// Both skip unknown keys and refuse a repeated key, a missing required key
// (the first in key order) and any unknown name of a parameter's input type
// or requirement.

#include <string_view>

#include "base/json.hpp"
#include "base/yaml_tree.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::recipe {

base::Result<Recipe> read_recipe_text(std::string_view text);
// The same over a document already read into a tree.
base::Result<Recipe> read_recipe_text_tree(const base::YamlNode& tree);

base::Result<Recipe> read_recipe_json_text(std::string_view json_text);
base::Result<Recipe> read_recipe_json_value(const Json& value);

// The record codec's entry (`base::read_json_value<Recipe>`): stored JSON.
base::Result<Recipe> from_json(Json& v, base::Tag<Recipe>);

}  // namespace nuvex::recipe
