#pragma once

// The body of an OpenAI Chat Completions request: the conversation as its
// "messages" list, and the whole body with model, effort, tools, sampling and
// limits as the model family wants them. Pure translation; the provider sends
// the body and may add fields of its own.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/attachments.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::formats {

struct OpenAiFormatOptions {
  // Assistant reasoning goes back as "reasoning_content".
  bool emit_reasoning_content = true;
  // Images of user messages and tool results go as images; otherwise a note
  // stands in for each.
  bool send_images = false;
  // Content_prepend and content_xml move the reasoning into the content.
  std::optional<provider_types::ThinkingPreservationFormat> thinking_format;

  bool operator==(const OpenAiFormatOptions&) const = default;

  // Reasoning sent back, images only for a model known to see them.
  static OpenAiFormatOptions defaults_for(const provider_types::ModelConfig& config);
};

// The "messages" of a request, without the system message. Every message is
// formatted whatever its visibility flags say. Reads image files named in
// user text when images are sent.
std::vector<base::Json> format_messages_with_options(std::span<const conversation::Message> messages,
                                                     provider_types::ImageWireFormat image_format,
                                                     const OpenAiFormatOptions& options);

// `create_request_with_options` with `OpenAiFormatOptions::defaults_for`.
base::Result<base::Json> create_request(const provider_types::ModelConfig& config, std::string_view system,
                                        std::span<const conversation::Message> messages,
                                        std::span<const mcp::Tool> tools, provider_types::ImageWireFormat image_format,
                                        bool stream);

// A reasoning-effort suffix of the configured model name is cut off the
// "model" sent but still classifies the model.
base::Result<base::Json> create_request_with_options(const provider_types::ModelConfig& config, std::string_view system,
                                                     std::span<const conversation::Message> messages,
                                                     std::span<const mcp::Tool> tools,
                                                     provider_types::ImageWireFormat image_format, bool stream,
                                                     const OpenAiFormatOptions& options);

// `model_name` is sent as "model"; `classify_name` decides the model family
// (reasoning or not, effort values, temperature). Fails for an o1-mini
// configuration and for a repeated tool name.
base::Result<base::Json> create_request_for_model_with_options(
    const provider_types::ModelConfig& config, std::string_view model_name, std::string_view classify_name,
    std::string_view system, std::span<const conversation::Message> messages, std::span<const mcp::Tool> tools,
    provider_types::ImageWireFormat image_format, bool stream, const OpenAiFormatOptions& options);

}  // namespace nuvex::formats
