#pragma once

// Taking call text and markup out of an answer once its calls have been
// read, and adding those calls to it as tool requests.

#include <string>
#include <string_view>
#include <vector>

#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::toolshim {

// Removes every call section (to the end of the text when one is unclosed),
// turns every other marker into a space and trims the result.
std::string strip_tokenized_tool_markup(std::string_view text);

// Each of these changes only text blocks and drops those left blank.
// Every text block loses its call markup.
conversation::Message sanitize_message_after_tokenized_parse(conversation::Message message);
// Every text block that reads as a written call ("using tool:", or both
// quoted keys "name" and "arguments") is emptied.
conversation::Message sanitize_message_after_json_tool_parse(conversation::Message message);
// Only blocks holding markup or written-call text are cleaned; a message
// without any comes back exactly as it was.
conversation::Message sanitize_residual_markers(conversation::Message message);

// Each call but "noop" becomes a tool request block at the end of the
// message, with a fresh UUID as its id.
conversation::Message append_tool_calls_to_message(conversation::Message message,
                                                   std::vector<mcp::CallToolRequestParams> calls);

}  // namespace nuvex::toolshim
