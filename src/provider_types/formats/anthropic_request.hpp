#pragma once

// The body of one Anthropic Messages request: token limit, temperature,
// extended-thinking form, system prompt, tools and prompt-cache markers,
// decided from the model settings, the provider's format options and the
// canonical catalog. The thinking decisions are public because other wire
// formats that reach Anthropic models take the same ones.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/formats/anthropic_options.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::formats::anthropic {

enum class ThinkingType { None, Enabled, Adaptive };

// `create_request_for_model` with the configuration's model name as "model".
base::Json create_request(std::string_view provider_name, const provider_types::ModelConfig& config,
                          std::string_view system, std::span<const conversation::Message> messages,
                          std::span<const mcp::Tool> tools, const AnthropicFormatOptions& options);

// `model_name` only fills "model"; every catalog look-up and name test uses
// the configuration's model name. Never fails: request parameters of the
// wrong type or that do not parse leave the options' values standing.
base::Json create_request_for_model(std::string_view provider_name, const provider_types::ModelConfig& config,
                                    std::string_view model_name, std::string_view system,
                                    std::span<const conversation::Message> messages, std::span<const mcp::Tool> tools,
                                    const AnthropicFormatOptions& options);

// The first tool of each name, in order; the last one sent carries the cache
// marker unless caching is off.
base::Json format_tools(std::span<const mcp::Tool> tools, const AnthropicFormatOptions& options);
// One text block holding the whole prompt, with the cache marker unless caching is off.
base::Json format_system(std::string_view system, const AnthropicFormatOptions& options);

ThinkingType thinking_type_for_provider(std::string_view provider_name, const provider_types::ModelConfig& config);
// The "budget_tokens" request parameter raised to at least 1024, else the
// budget of the configured effort.
std::int32_t thinking_budget_tokens(const provider_types::ModelConfig& config);
// Low, medium, high or max: off and unset count as high.
provider_types::ThinkingEffort adaptive_output_effort(const provider_types::ModelConfig& config);
// A model the catalog does not know accepts one.
bool model_supports_temperature(std::string_view provider_name, const provider_types::ModelConfig& config);
// Models with effort-level thinking need it switched off in so many words.
bool requires_explicit_thinking_disable(std::string_view provider_name, std::string_view model_name);

// The block-binding setting of a built body, when it holds one that parses.
std::optional<PrefixMismatchBehavior> block_binding_behavior(const base::Json& body);

}  // namespace nuvex::formats::anthropic
