#pragma once

// A whole (not streamed) Chat Completions reply read back into an assistant
// message, and the usage figures of a reply. The streaming reader shares the
// usage readers and the tool-call rules.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::formats::openai {

using base::Json;
using base::Result;

// The first choice's message. A missing message fails with "API error: ..."
// when the reply carries an error, else with a fixed text about quotas.
// Malformed tool calls never fail: they become tool requests holding an error.
Result<conversation::Message> response_to_message(const Json& response);

// Counts of a usage object, or of the "usage" object inside `value`. Values
// that are not whole numbers count as absent.
conversation::Usage get_usage(const Json& value);

// The "cost" when it is a finite number that is not negative.
std::optional<double> get_cost(const Json& usage);

// Sets the reply id (clearing it when the reply has none) and, when any
// choice has one, the finish reasons.
void record_response_metadata(conversation::ProviderUsage& usage, const Json& response);

// An empty assistant message flagged as cut off by the output-token limit.
conversation::Message output_token_limit_marker(std::optional<std::string> message_id);

// What a tool call cut off by the output-token limit becomes: it must not run
// with half its arguments.
mcp::ErrorData output_token_limit_tool_error(std::string_view name, std::string_view id);

// A model's tool call from its argument text: the name with the argument
// object, or an error the agent can report back to the model (arguments that
// are no object, or that no repair makes sense of).
conversation::ToolCall tool_call_from_arguments(std::string_view name, std::string_view id,
                                                std::string_view arguments);

}  // namespace nuvex::formats::openai
