#pragma once

// Who may see a tool. A server restricts a tool to some audiences with
// `_meta.ui.visibility`, an array naming "model" and/or "app"; a tool that
// declares nothing is visible to both, and a declaration that is present but
// malformed hides the tool rather than exposing it.

#include "mcp_sdk/types.hpp"

namespace nuvex::agents {

// True when the tool may be offered to the model.
bool is_tool_visible_to_model(const mcp::Tool& tool);
// True when app clients may see and call the tool.
bool is_tool_visible_to_app(const mcp::Tool& tool);

}  // namespace nuvex::agents
