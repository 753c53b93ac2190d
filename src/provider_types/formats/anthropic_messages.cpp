#include "provider_types/formats/anthropic_messages.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "provider_types/attachments.hpp"

namespace nuvex::formats::anthropic {

using base::Json;
using conversation::Message;
using conversation::Role;
using provider_types::ImageWireFormat;

namespace {

constexpr std::string_view kAssistantDocumentReason = "documents can only be sent in user messages";
constexpr std::string_view kNonPdfDocumentReason = "only application/pdf documents can be sent to this provider";
constexpr std::string_view kUnparseableToolName = "unparseable_tool_call";
constexpr std::string_view kPdf = "application/pdf";
constexpr std::array<std::string_view, 4> kToolResultImageTypes = {"image/png", "image/gif", "image/jpeg",
                                                                   "image/webp"};
// At most this many user turns carry a marker; the service allows four in
// all and the system prompt and tools take the others.
constexpr int kMessageCacheMarkers = 2;

Json text_block(std::string_view text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  return block;
}

bool is_tool_result_image_type(std::string_view mime_type) {
  for (const auto t : kToolResultImageTypes)
    if (mime_type == t) return true;
  return false;
}

Json image_block(std::string data, std::string mime_type) {
  return provider_types::images::convert_image(mcp::ImageContent{std::move(data), std::move(mime_type), {}, {}},
                                               ImageWireFormat::Anthropic);
}

Json tool_use_block(const conversation::ToolRequest& request) {
  Json block = Json::object();
  block["type"] = "tool_use";
  block["id"] = request.id;
  if (!request.tool_call) {
    // The paired result still needs a request with its id.
    block["name"] = kUnparseableToolName;
    block["input"] = Json::object();
    return block;
  }
  block["name"] = request.tool_call->name;
  const auto& arguments = request.tool_call->arguments;
  block["input"] = arguments && arguments->is_object() ? *arguments : Json::object();
  return block;
}

Json tool_result_block(const conversation::ToolResponse& response) {
  Json block = Json::object();
  block["type"] = "tool_result";
  block["tool_use_id"] = response.id;
  if (!response.tool_result) {
    block["content"] = fmt::format("Error: {}", response.tool_result.error().display());
    block["is_error"] = true;
    return block;
  }
  std::string joined;
  bool first_part = true;
  auto add_text_part = [&](std::string_view text) {
    if (!first_part) joined += '\n';
    first_part = false;
    joined += text;
  };
  Json blocks = Json::array();
  bool has_media = false;
  for (const auto& item : response.tool_result->content) {
    if (const auto* text = std::get_if<mcp::TextContent>(&item)) {
      add_text_part(text->text);
      if (!text->text.empty()) blocks.push_back(text_block(text->text));
    } else if (const auto* image = std::get_if<mcp::ImageContent>(&item)) {
      if (is_tool_result_image_type(image->mime_type)) {
        blocks.push_back(provider_types::images::convert_image(*image, ImageWireFormat::Anthropic));
        has_media = true;
      } else {
        const std::string note = fmt::format("[Image: {}]", image->mime_type);
        add_text_part(note);
        blocks.push_back(text_block(note));
      }
    } else if (const auto* resource = std::get_if<mcp::EmbeddedResource>(&item)) {
      const auto* blob = std::get_if<mcp::BlobResourceContents>(&resource->resource);
      if (blob && blob->mime_type && is_tool_result_image_type(*blob->mime_type)) {
        blocks.push_back(image_block(blob->blob, *blob->mime_type));
        has_media = true;
      } else if (blob && blob->mime_type == kPdf) {
        blocks.push_back(provider_types::documents::convert_document(
            conversation::DocumentContent{blob->blob, std::string(kPdf), std::nullopt}, ImageWireFormat::Anthropic));
        has_media = true;
      } else {
        const std::string text = conversation::extract_text_from_resource(resource->resource);
        if (!text.empty()) {
          add_text_part(text);
          blocks.push_back(text_block(text));
        }
      }
    }
  }
  if (has_media) block["content"] = std::move(blocks);
  else block["content"] = std::move(joined);
  return block;
}

Json thinking_block(const conversation::ThinkingContent& thinking) {
  Json block = Json::object();
  block["type"] = "thinking";
  block["thinking"] = thinking.thinking;
  if (!thinking.signature.empty()) block["signature"] = thinking.signature;
  return block;
}

// Reasoning is bound to the model that produced it; a message that does not
// say which model that was is taken as the current one's.
bool from_thinking_model(const Message& message, const AnthropicFormatOptions& options) {
  if (!options.thinking_model) return true;
  const auto& inference = message.metadata.inference;
  if (!inference) return true;
  const std::string_view resolved = inference->resolved_model ? *inference->resolved_model : std::string_view();
  if (inference->requested_model.empty() && resolved.empty()) return true;
  return *options.thinking_model == inference->requested_model ||
         (inference->resolved_model && *options.thinking_model == resolved);
}

Json format_blocks(const Message& message, const AnthropicFormatOptions& options) {
  const bool assistant = message.role == Role::Assistant;
  const bool keep_thinking =
      from_thinking_model(message, options) && !options.thinking_disabled && !options.strip_thinking_history;
  Json blocks = Json::array();
  for (const auto& content : message.content) {
    std::visit(
        [&]<class T>(const T& b) {
          if constexpr (std::is_same_v<T, mcp::TextContent>) {
            if (!base::trim_white_space(b.text).empty()) blocks.push_back(text_block(b.text));
          } else if constexpr (std::is_same_v<T, mcp::ImageContent>) {
            blocks.push_back(provider_types::images::convert_image(b, ImageWireFormat::Anthropic));
          } else if constexpr (std::is_same_v<T, conversation::DocumentContent>) {
            if (!assistant && b.mime_type == kPdf)
              blocks.push_back(provider_types::documents::convert_document(b, ImageWireFormat::Anthropic));
            else
              blocks.push_back(text_block(provider_types::documents::unsupported_document_text(
                  b, assistant ? kAssistantDocumentReason : kNonPdfDocumentReason)));
          } else if constexpr (std::is_same_v<T, conversation::ToolRequest>) {
            blocks.push_back(tool_use_block(b));
          } else if constexpr (std::is_same_v<T, conversation::ToolResponse>) {
            blocks.push_back(tool_result_block(b));
          } else if constexpr (std::is_same_v<T, conversation::ThinkingContent>) {
            if (!keep_thinking) return;
            // Unsigned reasoning is refused by the service unless the
            // endpoint is known to take it.
            if (!b.signature.empty() || (options.preserve_unsigned_thinking && !b.thinking.empty()))
              blocks.push_back(thinking_block(b));
          } else if constexpr (std::is_same_v<T, conversation::RedactedThinkingContent>) {
            if (!keep_thinking) return;
            Json block = Json::object();
            block["type"] = "redacted_thinking";
            block["data"] = b.data;
            blocks.push_back(std::move(block));
          }
          // Confirmations, actions, notifications and errors stay with the agent.
        },
        content.value);
  }
  return blocks;
}

void mark_newest_user_turns(std::vector<Json>& messages, const AnthropicFormatOptions& options) {
  int marked = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && marked < kMessageCacheMarkers; ++it) {
    if ((*it)["role"] != "user") continue;
    Json& content = (*it)["content"];
    if (!content.is_array() || content.empty() || !content.back().is_object()) continue;
    content.back()["cache_control"] = options.cache_control();
    ++marked;
  }
}

}  // namespace

std::vector<Json> format_messages_with_options(std::span<const Message> messages,
                                               const AnthropicFormatOptions& options) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    Json blocks = format_blocks(message, options);
    if (blocks.empty()) continue;
    Json wire = Json::object();
    wire["role"] = message.role == Role::Assistant ? "assistant" : "user";
    wire["content"] = std::move(blocks);
    out.push_back(std::move(wire));
  }
  if (out.empty()) {
    Json wire = Json::object();
    wire["role"] = "user";
    wire["content"] = Json::array({text_block("Ignore")});
    out.push_back(std::move(wire));
  }
  if (!options.disable_prompt_cache) mark_newest_user_turns(out, options);
  return out;
}

}  // namespace nuvex::formats::anthropic
