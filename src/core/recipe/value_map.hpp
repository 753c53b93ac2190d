#pragma once

// A sub-recipe's `values`: parameter values handed on as text, whatever the
// recipe wrote them as.

#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace nuvex::recipe {

// Null gives none; a mapping gives its entries with text values kept and
// every other value as its compact JSON text (5, 2.0, true, null, [1,2],
// {"a":1}); anything else is refused with "invalid type: ..., expected a map".
base::Result<std::optional<std::map<std::string, std::string>>> deserialize_value_map_as_string(
    const base::Json& value);

}  // namespace nuvex::recipe
