#pragma once

// A session's conversation as one Markdown document for people to read. The
// rendering is one-way (nothing reads it back) and never fails: every input
// yields a document.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::session {

// The title, the message count and each message under its role heading,
// separated by rules. Callers pass the user-visible messages.
std::string export_session_to_markdown(std::vector<conversation::Message> messages, std::string_view name);

// The content blocks of one message; tool-result items whose audience does
// not hold `audience` are left out. No trailing line feed.
std::string message_to_markdown_for_audience(const std::vector<conversation::MessageContentBlock>& content,
                                             conversation::Role audience);

// One tool call: its heading and its arguments.
std::string tool_request_to_markdown(const conversation::ToolRequest& request);

// A JSON object or array as a nested Markdown list, indented two blanks per
// unit of `depth`.
std::string value_to_markdown(const base::Json& value, std::size_t depth);

}  // namespace nuvex::session
