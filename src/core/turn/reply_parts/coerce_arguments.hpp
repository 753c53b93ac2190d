#pragma once

// Models often send numbers and booleans as strings ("3", "true"); a tool
// that declares the parameter as a number or a boolean would refuse them, so
// string arguments are converted by the tool's input schema before approval
// and dispatch. Nothing else is converted and argument order is kept.

#include <optional>

#include "base/json.hpp"

namespace nuvex::turn::reply_parts {

// `arguments` is an object (parameter name to value). The result is none when
// there are no arguments, and also when the schema has no "properties" object:
// callers that must keep the arguments then use their own copy.
std::optional<base::Json> coerce_tool_arguments(std::optional<base::Json> arguments, const base::Json& input_schema);

}  // namespace nuvex::turn::reply_parts
