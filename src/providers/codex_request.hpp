#pragma once

// The body the ChatGPT backend's Codex Responses endpoint takes for one model
// call: the model, the conversation as flat input items (message items carry
// no type key), never stored, the system prompt as instructions, the tools,
// and a reasoning effort chosen from the levels the model offers.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::providers::chatgpt_codex {

// The model's effort levels, weakest first; never empty.
std::span<const std::string_view> reasoning_levels_for_model(std::string_view model);

// CHATGPT_CODEX_REASONING_EFFORT when the model offers it, else "medium"
// (with a warning when a value was set).
std::string get_reasoning_effort(std::string_view model);

// Fails only when a tool call's arguments cannot be written as JSON text.
base::Result<base::Json> build_input_items(std::span<const conversation::Message> messages);

base::Result<base::Json> create_codex_request(const provider_types::ModelConfig& config, std::string_view system,
                                              std::span<const conversation::Message> messages,
                                              std::span<const mcp::Tool> tools);

}  // namespace nuvex::providers::chatgpt_codex
