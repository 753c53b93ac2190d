// Conversion of MCP content items and prompt messages into message records.

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::conversation {

namespace {

using base::Overloaded;

}  // namespace

std::string extract_text_from_resource(const mcp::ResourceContents& resource) {
  if (const auto* text = std::get_if<mcp::TextResourceContents>(&resource)) return sanitize_unicode_tags(text->text);
  const auto& blob = std::get<mcp::BlobResourceContents>(resource);
  const auto bytes = base::base64_decode(blob.blob);
  if (!bytes) return sanitize_unicode_tags(blob.blob);
  if (base::is_valid_utf8(*bytes)) return sanitize_unicode_tags(*bytes);
  return fmt::format("[Binary content ({}) - {} bytes]", blob.mime_type.value_or("application/octet-stream"),
                     bytes->size());
}

MessageContentBlock MessageContentBlock::from(const mcp::Content& item) {
  return std::visit(Overloaded{
                        [](const mcp::TextContent& t) -> MessageContentBlock { return t; },
                        [](const mcp::ImageContent& i) -> MessageContentBlock { return i; },
                        [](const mcp::AudioContent&) { return text("[Audio content: not supported]"); },
                        [](const mcp::EmbeddedResource& r) { return text(extract_text_from_resource(r.resource)); },
                        [](const mcp::ResourceLink&) { return text("[Resource link]"); },
                    },
                    item);
}

Message Message::from(const mcp::PromptMessage& prompt) {
  Message message = prompt.role == Role::User ? user() : assistant();
  auto block = MessageContentBlock::from(prompt.content);
  if (auto* t = block.as<mcp::TextContent>(); t && std::holds_alternative<mcp::TextContent>(prompt.content))
    t->text = sanitize_unicode_tags(t->text);
  message.content.push_back(std::move(block));
  return message;
}

}  // namespace nuvex::conversation
