#pragma once

// The plain-text side of the tool shim that a model without native tool
// calls reads: the tools described in the system prompt, and the tool
// requests and results of the history written out as text.

#include <span>
#include <string>
#include <vector>

#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::toolshim {

// "Tool Name: ", "Schema: " and "Description: " lines and an empty line for
// each tool, in list order.
std::string format_tool_info(std::span<const mcp::Tool> tools);

// The messages with their tool requests and results turned into text blocks;
// a message without any is kept as it is.
std::vector<conversation::Message> convert_tool_messages_to_text(std::span<const conversation::Message> messages);

}  // namespace nuvex::toolshim
