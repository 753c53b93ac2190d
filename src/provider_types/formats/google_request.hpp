#pragma once

// The body of a Gemini generateContent / streamGenerateContent request: the
// conversation as "contents", the tools as function declarations, and the
// generation settings with the thinking configuration each model family
// takes. Pure translation; the provider wraps and sends the body.
//
// A thought signature the service sent with a function call comes back in
// the tool request's metadata under "thoughtSignature" and is returned with
// that call while the turn that made it is still the current one.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::formats::google {

using base::Json;

// The metadata key under which a call's thought signature travels.
inline constexpr std::string_view kThoughtSignatureKey = "thoughtSignature";
// The budget of a thinking "gemini-2.5" model when nothing sets one.
inline constexpr std::int32_t kDefaultThinkingBudget = 8192;

// {"systemInstruction", "contents", "tools" (only with tools),
// "generationConfig"}. `default_thinking_budget` is the provider's own
// setting; the "thinking_budget" request parameter wins over it, and only
// "gemini-2.5" models read either. A negative budget is logged and replaced
// by kDefaultThinkingBudget.
base::Result<Json> create_request_with_thinking_budget(const provider_types::ModelConfig& config,
                                                       std::string_view system,
                                                       std::span<const conversation::Message> messages,
                                                       std::span<const mcp::Tool> tools,
                                                       std::optional<std::int32_t> default_thinking_budget);

// The "contents" array. Only messages the agent sees are sent; a message
// that yields no part is left out. `gemini_3` picks the camel-case inline
// data keys of tool-result media.
Json format_messages(std::span<const conversation::Message> messages, bool gemini_3);

// The "functionDeclarations" array, one {"name", "description",
// "parametersJsonSchema"} per tool in order; the schema only when it has
// properties, and then unchanged.
Json format_tools(std::span<const mcp::Tool> tools);

// {"functionResponse": {"id", "name", "response": {"content": {"text"}},
// "parts" (only when there are inline parts)}}.
Json build_function_response_part(std::string_view id, std::string_view name, std::string_view text,
                                  std::vector<Json> inline_parts);

// Sets the part's "thoughtSignature", replacing an earlier one in place.
void insert_thought_signature(Json& part, std::string_view signature);

}  // namespace nuvex::formats::google
