#pragma once

// The rules for the tool list sent to a model: only tools the model may see,
// in a fixed order so that identical tool sets give identical requests (and
// provider prompt caches hit), and no two tools of one name.

#include <vector>

#include "base/error.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::turn::reply_parts {

// The tools visible to the model, sorted by name in byte order; tools of
// equal names keep their relative order.
std::vector<mcp::Tool> prepare_inference_tools(std::vector<mcp::Tool> tools);

// Fails with "multiple tools registered '<name>'" at the first repeated name.
// Hidden tools count too: a call by name must resolve to one tool.
base::Result<void> ensure_unique_tool_names(const std::vector<mcp::Tool>& tools);

}  // namespace nuvex::turn::reply_parts
