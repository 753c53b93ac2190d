#include "acp/meta/message_meta.hpp"

#include <utility>

namespace nuvex::acp::message_meta {

namespace {

bool is_output_limit_placeholder(const conversation::Message& message) {
  if (message.role != conversation::Role::Assistant || !message.metadata.output_token_limit_reached) return false;
  if (message.content.size() != 1) return false;
  const auto* text = message.content.front().as<mcp::TextContent>();
  return text && text->text == kOutputTokenLimitPlaceholder;
}

Json message_fields(const conversation::Message& message, bool steer) {
  Json fields = Json::object();
  fields["created"] = message.created;
  if (message.id) fields["messageId"] = *message.id;
  if (steer) fields["steer"] = true;
  if (message.metadata.output_token_limit_reached) fields["outputTokenLimitReached"] = true;
  if (is_output_limit_placeholder(message)) fields["fallbackContent"] = true;
  return fields;
}

}  // namespace

void extend_message_meta(Json& meta, const conversation::Message& message, bool steer) {
  Json fields = message_fields(message, steer);
  auto found = meta.find("nuvex");
  if (found == meta.end()) {
    meta["nuvex"] = std::move(fields);
    return;
  }
  if (!found->is_object()) {
    *found = std::move(fields);
    return;
  }
  for (auto it = fields.begin(); it != fields.end(); ++it) (*found)[it.key()] = std::move(it.value());
}

acp_sdk::ContentChunk content_chunk_for_message(const conversation::Message& message, acp_sdk::ContentBlock block) {
  Json meta = Json::object();
  extend_message_meta(meta, message, message.metadata.steer);
  return acp_sdk::ContentChunk{
      .content = std::move(block),
      .message_id = message.id,
      .meta = std::move(meta),
  };
}

conversation::Message populate_output_token_limit_content(conversation::Message message) {
  if (message.role == conversation::Role::Assistant && message.content.empty() &&
      message.metadata.output_token_limit_reached)
    message.content.push_back(conversation::MessageContentBlock::text(std::string(kOutputTokenLimitPlaceholder)));
  return message;
}

}  // namespace nuvex::acp::message_meta
