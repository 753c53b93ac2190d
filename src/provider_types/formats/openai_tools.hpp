#pragma once

// Tools as OpenAI-style function declarations: the declaration list, the
// rewrite of argument schemas into the one shape those endpoints accept, and
// the rules for function names.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::formats {

// {"type":"function","function":{"name","description","parameters","strict":false}}
// per tool, in order. The name is declared as the tool has it. A name given
// twice (exact comparison) fails with "Duplicate tool name: <name>".
base::Result<std::vector<base::Json>> format_tools(std::span<const mcp::Tool> tools);

// Gives each declaration's parameters a "type" ("object" when missing) and
// rewrites them with `sanitize_schema_node`. Elements of another shape stay.
void validate_tool_schemas(std::vector<base::Json>& tools);

// In place: "oneOf" becomes "anyOf" (unless an "anyOf" is there), nullable
// types and unions collapse, object schemas get "properties" and "required";
// then the same for the subschemas of properties, $defs, definitions, anyOf,
// allOf, prefixItems, an object "items" and an object "additionalProperties".
void sanitize_schema_node(base::Json& node);

// In place, on an object: {"type":[T,"null"]} becomes {"type":T}, and an
// "anyOf" of a schema and {"type":"null"} is merged into the node (the node's
// own keys win). Any other "anyOf" moves to the end of the object.
void normalize_nullable(base::Json& node);

// Each character outside [a-zA-Z0-9_-] becomes "_", cut to 128 characters.
std::string sanitize_function_name(std::string_view name);

// Not empty and only ASCII letters, digits, "_" and "-".
bool is_valid_function_name(std::string_view name);

// What a tool request carries in place of a call whose name fails
// `is_valid_function_name` (-32600), for the model to read.
mcp::ErrorData invalid_function_name_error(std::string_view name);

}  // namespace nuvex::formats
