#pragma once

// The Snowflake Cortex inference body and the reading of its reply. The
// service takes each message as one plain text: tool calls, images and
// thinking stay with us, and tool results travel as text. Pure translation;
// the provider sends the body and hands the reply object back here.

#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::formats::snowflake {

using base::Json;
using base::Result;

// {"model", "messages", "max_tokens" (4096 unless configured), "tools"}; the
// tools only when there are any and the prompt is not the one that asks for a
// short session title.
Result<Json> create_request(const provider_types::ModelConfig& config, std::string_view system,
                            std::span<const conversation::Message> messages, std::span<const mcp::Tool> tools);

// {"role":"system","content": system}
Json format_system(std::string_view system);

// One {"role","content"} per message that has any text to send. When none
// has, a single user message asks the model to continue.
std::vector<Json> format_messages(std::span<const conversation::Message> messages);

// {"tool_spec":{"type":"generic","name","description","input_schema"}} per
// tool; a name seen before is left out.
std::vector<Json> format_tools(std::span<const mcp::Tool> tools);

// The reply's "content_list" (or, without one, its "content" text) as an
// assistant message without id. An item missing a field it needs fails the
// whole reply with a text naming the field; unknown item types are skipped.
Result<conversation::Message> response_to_message(const Json& reply);

// The reply's "usage" counts; all absent without one.
conversation::Usage get_usage(const Json& reply);

}  // namespace nuvex::formats::snowflake
