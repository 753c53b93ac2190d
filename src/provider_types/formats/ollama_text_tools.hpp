#pragma once

// Tool calls that some local models write into their reply text instead of
// sending them as native calls:
//
//   <function=NAME>
//   <parameter=KEY>VALUE</parameter>
//   </function>
//
// Both tags are case-sensitive; a body runs to the next closing tag and may
// span lines, and a function tag that is never closed is no call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::formats::ollama {

// What opens a call; text that holds it may be a call in the making.
inline constexpr std::string_view kFunctionMarker = "<function=";

// Every block is text (true for a message without blocks).
bool is_text_only_message(const conversation::Message& message);

// The texts of the message's text blocks, back to back.
std::string extract_text_from_message(const conversation::Message& message);

struct TextToolCalls {
  // The text before the first function tag, trimmed; absent when that is
  // empty or there is no tag at all.
  std::optional<std::string> leading_text;
  // One per closed function block, in text order, each with a fresh id.
  // Arguments are always texts, trimmed; a key given twice keeps its first
  // place and its last value. A name outside [a-zA-Z0-9_-]+ gives a request
  // holding the -32600 error the model can read, not a dropped call.
  std::vector<conversation::ToolRequest> tool_requests;
  bool operator==(const TextToolCalls&) const = default;
};

TextToolCalls parse_xml_tool_calls(std::string_view text);

}  // namespace nuvex::formats::ollama
