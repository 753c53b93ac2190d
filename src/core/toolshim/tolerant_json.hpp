#pragma once

// Reading the JSON and quoted strings that models write inside their answers,
// which is close to JSON but not always JSON.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvex::toolshim {

// The text between matching double or single quotes, a backslash making the
// next character literal (no escape translation: `\n` gives "n"). None
// without both quotes, or when the closing quote is escaped.
std::optional<std::string> decode_quoted_string(std::string_view text);

// The text as JSON; failing that, as JSON after a backslash that starts no
// valid escape inside a string is doubled (Windows paths). Nothing else is
// repaired.
std::optional<base::Json> parse_json_value_tolerant(std::string_view text);

// One JSON value at the start of `text` (white space before it allowed), and
// the offset just past it; the text after it is not read.
struct LeadingJson {
  base::Json value;
  std::size_t end = 0;
};
std::optional<LeadingJson> read_leading_json(std::string_view text);

}  // namespace nuvex::toolshim
