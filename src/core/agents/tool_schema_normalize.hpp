#pragma once

// Rewrites a tool's input schema into a plainer, equivalent form before it is
// offered to a model. MCP servers write schemas in any dialect; many models
// follow a flat `enum` far better than `oneOf` lists of constants or `$ref`
// pointers into `$defs`, so those are folded away here:
//
// - `oneOf`/`anyOf` lists of string constants become a string `enum`, the
//   alternatives' descriptions folded into the node's description;
// - references to trivial definitions (string enumerations in `$defs`) are
//   replaced by the definition's members;
// - definitions nothing references any more are dropped, and so is an
//   emptied `$defs`.
//
// Key order is part of the result: setting an existing key keeps its place,
// a new key is appended, and removing a key moves the object's last key into
// the freed place.

#include "base/json.hpp"

namespace nuvex::agents::tool_schema_normalize {

// Rewrites `schema` in place; true when anything changed, and when false the
// schema is exactly as it was (so callers need no copy). Never fails: values
// of unexpected types are left as they are. A schema in a dialect older than
// `const` (draft-04 and before) is never touched.
bool normalize_input_schema(base::Json& schema);

}  // namespace nuvex::agents::tool_schema_normalize
