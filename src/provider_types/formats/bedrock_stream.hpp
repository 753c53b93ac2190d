#pragma once

// ConverseStream events into partial messages: text passes through as it
// arrives, reasoning and tool input are collected per content block and
// handed on when the block stops, and tool calls still open when the stream
// ends become tool requests that say why they are incomplete.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::formats::bedrock {

struct StreamingToolCall {
  std::string id;
  std::string name;
  std::string input;
};

struct StreamBlockState {
  // As the service reports it ("end_turn", "max_tokens", ...).
  std::optional<std::string> stop_reason;
  std::map<std::int32_t, StreamingToolCall> tool_blocks;
  std::map<std::int32_t, std::pair<std::string, std::string>> reasoning_blocks;  // text, signature
  std::map<std::int32_t, std::string> redacted_blocks;                          // raw bytes
};

// One event: its ":event-type" and its JSON payload.
struct StreamEvent {
  std::string type;
  base::Json payload;
};

struct ProcessedEvent {
  std::vector<conversation::Message> messages;
  std::optional<conversation::Usage> usage;
};

ProcessedEvent process_stream_event(StreamEvent event, StreamBlockState& state, std::string_view message_id);

// One tool request carrying an error -32602 per open tool block, in index order.
std::vector<conversation::Message> flush_incomplete_tool_blocks(StreamBlockState& state, bool max_tokens,
                                                                std::string_view message_id);

// The "usage" member of a metadata event or a Converse reply; cache counts
// are added into the input, saturating.
conversation::Usage usage_from_bedrock(const base::Json& usage);

}  // namespace nuvex::formats::bedrock
