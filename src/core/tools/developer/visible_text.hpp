#pragma once

// The text content every developer tool answers with: annotated with
// priority 0.0 and nothing else.

#include <string>

#include "mcp_sdk/types.hpp"

namespace nuvex::tools::developer {

mcp::Content visible_text(std::string text);

// One visible text, the error flag set or false.
mcp::CallToolResult visible_result(std::string text, bool is_error);

}  // namespace nuvex::tools::developer
