#pragma once

// The body of an OpenAI Responses API request: the conversation as input
// items, the declared tools and the model settings. Pure translation; the
// body has no streaming switch, a provider that streams adds it.

#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::formats {

// A reasoning-effort suffix of the configured model name is cut off the
// "model" sent but still decides the effort.
base::Result<base::Json> create_responses_request(const provider_types::ModelConfig& config, std::string_view system,
                                                  std::span<const conversation::Message> messages,
                                                  std::span<const mcp::Tool> tools);

// `model_name` is sent as "model"; `analyze_name` decides the effort, whether
// a temperature may be sent, and whether a reasoning mode is allowed. Fails
// only for a "reasoning_mode" request parameter other than standard or pro,
// or one given for a model that is not GPT-5.6.
base::Result<base::Json> create_responses_request_for_model(const provider_types::ModelConfig& config,
                                                            std::string_view model_name, std::string_view analyze_name,
                                                            std::string_view system,
                                                            std::span<const conversation::Message> messages,
                                                            std::span<const mcp::Tool> tools);

// Appends the input items of `messages` to the array `input`: one message
// item per run of text, image and document parts, split by the function-call
// and function-call-output items of tool requests and responses. Messages
// hidden from the agent, thinking and every other kind of block are left out.
// Without `send_images` a note stands in for each image.
void add_message_items(base::Json& input, std::span<const conversation::Message> messages, bool send_images);

}  // namespace nuvex::formats
