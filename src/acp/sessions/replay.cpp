#include "acp/sessions/replay.hpp"

#include <map>
#include <string>
#include <utility>

#include "acp/meta/message_meta.hpp"
#include "acp/sessions/load_session.hpp"
#include "acp/tool_calls/conversion.hpp"
#include "acp/tool_calls/enrichment.hpp"
#include "acp/turn/usage.hpp"
#include "acp_sdk/errors.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "protocol_types/custom_notifications.hpp"

namespace nuvex::acp::load_session {

namespace {

using base::Json;
using conversation::Message;
using conversation::Role;

std::optional<acp_sdk::Annotations> acp_annotations(const std::optional<mcp::Annotations>& annotations) {
  if (!annotations) return std::nullopt;
  acp_sdk::Annotations out;
  if (annotations->audience) {
    std::vector<acp_sdk::Role> roles;
    for (auto role : *annotations->audience)
      roles.push_back(role == Role::Assistant ? acp_sdk::Role::Assistant : acp_sdk::Role::User);
    out.audience = std::move(roles);
  }
  out.priority = annotations->priority;
  out.last_modified = annotations->last_modified;
  return out;
}

acp_sdk::ContentBlock text_block(std::string text, std::optional<acp_sdk::Annotations> annotations = std::nullopt) {
  acp_sdk::TextContent block;
  block.text = std::move(text);
  block.annotations = std::move(annotations);
  return block;
}

// A chunk of the message's own side of the conversation.
acp_sdk::SessionUpdate message_chunk(const Message& message, acp_sdk::ContentBlock block) {
  auto chunk = message_meta::content_chunk_for_message(message, std::move(block));
  if (message.role == Role::User) return acp_sdk::UserMessageChunk{std::move(chunk)};
  return acp_sdk::AgentMessageChunk{std::move(chunk)};
}

jsonrpc::ErrorObject send_failure(const jsonrpc::CallError& error) {
  if (error.kind == jsonrpc::CallError::Kind::Remote) return error.remote;
  return acp_sdk::internal_error(Json("Failed to replay the conversation: " +
                                      (error.detail.empty() ? std::string("connection closed") : error.detail)));
}

class Replay {
 public:
  Replay(const acp_sdk::ClientConnection& connection, std::string session_id, bool custom_notifications,
         bool label_enrichment)
      : connection_(connection),
        session_id_(std::move(session_id)),
        custom_notifications_(custom_notifications),
        label_enrichment_(label_enrichment) {}

  AcpResult<void> message(const Message& message) {
    for (const auto& block : message.content) NUVEX_TRY(this->block(message, block));
    if (custom_notifications_ && message.metadata.usage) {
      protocol_types::NuvexSessionNotification usage{
          session_id_, protocol_types::MessageUsageUpdate{message.id, message_usage_data(*message.metadata.usage)}};
      auto out = usage.to_notification();
      if (auto sent = connection_.notify(out.method, std::move(out.params)); !sent)
        return std::unexpected(send_failure(sent.error()));
    }
    return {};
  }

 private:
  AcpResult<void> send(acp_sdk::SessionUpdate update) {
    auto sent = connection_.session_update({session_id_, std::move(update), std::nullopt});
    if (!sent) return std::unexpected(send_failure(sent.error()));
    return {};
  }

  AcpResult<void> block(const Message& message, const conversation::MessageContentBlock& block) {
    if (const auto* text = block.as<mcp::TextContent>())
      return send(message_chunk(message, text_block(text->text, acp_annotations(text->annotations))));
    if (const auto* image = block.as<mcp::ImageContent>()) {
      acp_sdk::ImageContent out;
      out.data = image->data;
      out.mime_type = image->mime_type;
      out.annotations = acp_annotations(image->annotations);
      return send(message_chunk(message, std::move(out)));
    }
    if (const auto* thinking = block.as<conversation::ThinkingContent>())
      return send(
          acp_sdk::AgentThoughtChunk{message_meta::content_chunk_for_message(message, text_block(thinking->thinking))});
    if (const auto* error = block.as<conversation::ErrorContent>())
      return send(message_chunk(message, text_block(error->message)));
    if (const auto* request = block.as<conversation::ToolRequest>()) {
      requests_[request->id] = *request;
      auto call = tool_calls::build_initial_tool_call_with_message_meta(*request, message, label_enrichment_);
      if (label_enrichment_)
        if (auto summary = request->generated_chain_summary()) {
          if (!call.meta || !call.meta->is_object()) call.meta = Json::object();
          Json& nuvex = (*call.meta)["nuvex"];
          if (!nuvex.is_object()) nuvex = Json::object();
          auto [key, value] = tool_calls::tool_chain_summary(*summary);
          nuvex[key] = std::move(value);
        }
      return send(acp_sdk::ToolCallStart{std::move(call)});
    }
    if (const auto* response = block.as<conversation::ToolResponse>()) {
      auto found = requests_.find(response->id);
      const conversation::ToolRequest* request = found == requests_.end() ? nullptr : &found->second;
      auto fields = tool_calls::tool_call_update_fields_from_response(*response, request, true);
      Json meta = tool_calls::trusted_update_meta(*response).value_or(Json::object());
      message_meta::extend_message_meta(meta, message, message.metadata.steer);
      return send(tool_calls::make_tool_call_update(response->id, std::move(fields), std::move(meta)));
    }
    return {};
  }

  const acp_sdk::ClientConnection& connection_;
  const std::string session_id_;
  const bool custom_notifications_;
  const bool label_enrichment_;
  std::map<std::string, conversation::ToolRequest, std::less<>> requests_;
};

}  // namespace

std::vector<Message> messages_for_acp_replay(const conversation::Conversation& conversation) {
  std::vector<Message> out;
  for (const auto& message : conversation.messages()) {
    if (!message.metadata.user_visible) continue;
    auto shown = message_meta::populate_output_token_limit_content(message.user_visible_content());
    if (!shown.content.empty()) out.push_back(std::move(shown));
  }
  return out;
}

std::size_t replay_start(const std::vector<Message>& messages, std::optional<std::uint64_t> tail) {
  const std::size_t count = messages.size();
  if (!tail || *tail == 0 || *tail >= count) return 0;
  std::size_t start = count - static_cast<std::size_t>(*tail);
  const auto answers = [](const Message& m) {
    if (m.role == Role::Assistant) return true;
    for (const auto& block : m.content)
      if (block.as<conversation::ToolResponse>()) return true;
    return false;
  };
  while (start > 0 && answers(messages[start])) --start;
  return start;
}

AcpResult<std::uint64_t> replay_conversation_to_client(const acp_sdk::ClientConnection& connection,
                                                       const session::Session& session, bool custom_notifications,
                                                       bool tool_call_label_enrichment,
                                                       std::optional<std::uint64_t> tail) {
  if (!session.conversation) return 0;
  const auto messages = messages_for_acp_replay(*session.conversation);
  const std::size_t start = replay_start(messages, tail);
  Replay replay(connection, session.id, custom_notifications, tool_call_label_enrichment);
  for (std::size_t i = start; i < messages.size(); ++i) NUVEX_TRY(replay.message(messages[i]));
  return start;
}

}  // namespace nuvex::acp::load_session
