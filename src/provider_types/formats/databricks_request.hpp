#pragma once

// The body of a Databricks serving-endpoint request: an OpenAI-style chat
// body, which for Claude models carries the Anthropic thinking settings such
// endpoints accept, decided as the Anthropic request decides them.

#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/attachments.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::formats::databricks {

// Fails for an o1-mini model and for a repeated tool name. The provider name
// is only used to look the model up in the catalog. Request parameters are
// copied into the body, except those that steer this program.
base::Result<base::Json> create_request_for_provider(std::string_view provider_name,
                                                     const provider_types::ModelConfig& config, std::string_view system,
                                                     std::span<const conversation::Message> messages,
                                                     std::span<const mcp::Tool> tools,
                                                     provider_types::ImageWireFormat image_format);

// Chat messages with the keys "content", "role", then "tool_calls" and
// "tool_call_id" when present. One stored message gives its tool results
// first, then the images those results held, then itself. Reasoning of
// another model than `model_name` is left out. Without `vision` images become
// notes; with it, image files named in text are attached.
std::vector<base::Json> format_messages(std::span<const conversation::Message> messages,
                                        provider_types::ImageWireFormat image_format, std::string_view model_name,
                                        bool vision);

// {"type":"function","function":{"name","description","parameters"}} per
// tool; a name given twice fails with "Duplicate tool name: <name>".
base::Result<std::vector<base::Json>> format_tools(std::span<const mcp::Tool> tools);

}  // namespace nuvex::formats::databricks
