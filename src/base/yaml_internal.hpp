#pragma once

// What the JSON bridge and the value tree share of the YAML reading rules;
// only base/yaml.cpp and base/yaml_tree.cpp include this.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace YAML {
struct Mark;
}

namespace nuvex::base::yaml_internal {

// White space between tokens, and what else ends an anchor or a tag.
bool is_blank(char c);
bool ends_property(char c);

// Where a node's content begins: past its anchor and tag, and past the white
// space and comments that may follow them.
std::size_t content_start(std::string_view text, std::size_t pos);

// A scalar's text as the parser built it, in UTF-8. The parser gives the
// escapes "\N" and "\_" as the lone bytes 0x85 and 0xA0; they become U+0085
// and U+00A0. Any other byte that is not UTF-8 fails ("stream did not
// contain valid UTF-8") at `mark`.
Result<std::string> scalar_text(std::string_view parsed, const YAML::Mark& mark);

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
