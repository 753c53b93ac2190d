#pragma once

// One turn through the external agent: the newest user message as the
// prompt, and the agent's updates back as messages.

#include <optional>
#include <string>
#include <vector>

#include "acp_sdk/types/content.hpp"
#include "acp_sdk/types/tool_call.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::providers::acp_agent {

// The newest user message the agent may see, as prompt content (texts and
// images); with `handoff`, led by a text holding it. Empty when that message
// has neither.
std::vector<acp_sdk::ContentBlock> messages_to_prompt(const std::vector<conversation::Message>& messages,
                                                      const std::optional<std::string>& handoff);

mcp::TextContent acp_text_content_to_mcp(const acp_sdk::TextContent& text);
// A finished tool call's content as a tool result's; the raw output stands
// in when there is none.
std::vector<mcp::Content> acp_tool_call_content_to_mcp(const std::optional<std::vector<acp_sdk::ToolCallContent>>& content,
                                                       const std::optional<base::Json>& raw_output);

}  // namespace nuvex::providers::acp_agent
