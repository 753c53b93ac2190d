#pragma once

// What the JSON bridge and the value tree share of the YAML reading rules;
// only base/yaml.cpp and base/yaml_tree.cpp include this.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace YAML {
struct Mark;
}

namespace nuvex::base::yaml_internal {

// The value of a plain scalar when it is not a string (null, boolean, number).
std::optional<nlohmann::ordered_json> plain_scalar_value(std::string_view text);

// Shortest round-trip text of a float, ".0" kept on whole numbers; ".inf",
// "-.inf", ".nan".
std::string shortest_float_text(double value);

// Refuses a text holding more than one document, or on which the parser
// makes no progress.
Result<void> check_one_document(std::string_view text);

// " at line L column C" for a parser mark, or nothing for a null mark.
std::string error_place(const YAML::Mark& mark);

}  // namespace nuvex::base::yaml_internal
