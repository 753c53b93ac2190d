#pragma once

// The conversation in the shapes of the Bedrock Converse API, as its JSON
// protocol carries them ("bytes" members as Base64 text), and a Converse reply
// back into a message. Pure functions; an error names the first element that
// could not be converted and nothing partial is returned.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::formats::bedrock {

using base::Json;
using base::Result;

// The message for a request for `model`. Reasoning a different model signed
// is left out, since that model's signatures do not verify elsewhere.
Result<Json> to_bedrock_message_with_caching(const conversation::Message& message, bool cache_point,
                                             std::optional<std::string_view> model);
Result<Json> to_bedrock_message_content(const conversation::MessageContentBlock& block);
Result<Json> to_bedrock_tool_result_content_block(std::string_view tool_use_id, mcp::Content item);
Result<Json> to_bedrock_image(std::string_view data, std::string_view mime_type);
Json to_bedrock_document(std::string_view name, std::string_view format, std::string_view bytes);
Result<Json> to_bedrock_tool(const mcp::Tool& tool);
Result<Json> to_bedrock_tool_config(const std::vector<mcp::Tool>& tools);

// Tag characters out of every string and key; a key that then repeats another fails.
Result<Json> sanitize_json_unicode_tags(Json value);
// A document read back: every number must be finite.
Result<Json> from_bedrock_json(const Json& value);

// {"maxTokens", "temperature"} as the model accepts them; may be empty.
Json bedrock_inference_config(const provider_types::ModelConfig& config);
// The configuration with its model name cut to the Anthropic id
// ("us.anthropic.claude-x-v1:0" -> "anthropic.claude-x"), or none.
std::optional<provider_types::ModelConfig> bedrock_anthropic_model_config(const provider_types::ModelConfig& config);
std::optional<Json> bedrock_anthropic_thinking_fields(const provider_types::ModelConfig& config);

Result<conversation::Message> from_bedrock_message(const Json& message);
Result<conversation::MessageContentBlock> from_bedrock_content_block(const Json& block);
base::Expected<mcp::Content, mcp::ErrorData> from_bedrock_tool_result_content_block(const Json& block);

// The tool call of a toolUse input: an object's members become the
// arguments, another value none; a sanitizing failure becomes an error -32602.
conversation::ToolCall tool_call_from_input(std::string name, const Json& input);

}  // namespace nuvex::formats::bedrock
