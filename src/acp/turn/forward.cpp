#include "acp/turn/forward.hpp"

#include <map>
#include <utility>
#include <variant>

#include "acp/meta/message_meta.hpp"
#include "acp/send_error.hpp"
#include "acp/session_table.hpp"
#include "acp/tool_calls/carried_update.hpp"
#include "acp/tool_calls/conversion.hpp"
#include "acp/turn/forward_hooks.hpp"
#include "acp/turn/permission.hpp"
#include "acp/turn/usage.hpp"
#include "acp_sdk/errors.hpp"
#include "base/log.hpp"
#include "protocol_types/custom_notifications.hpp"
#include "turn_types/events.hpp"

namespace nuvex::acp {

using conversation::MessageContentBlock;

std::optional<jsonrpc::ErrorObject> prompt_error_from_message_content(const MessageContentBlock& block) {
  if (const auto* error = block.as<conversation::ErrorContent>()) {
    switch (error->kind) {
      case conversation::MessageErrorKind::Authentication:
        return jsonrpc::ErrorObject{acp_sdk::kAuthRequired, "Authentication required",
                                    base::Json{{"reason", "authentication_error"}, {"message", error->message}}};
      case conversation::MessageErrorKind::CreditsExhausted:
        return jsonrpc::ErrorObject{jsonrpc::kInternalError, error->message,
                                    base::Json{{"reason", "credits_exhausted"}}};
      default:
        return jsonrpc::ErrorObject{jsonrpc::kInternalError, error->message, base::Json{{"reason", "provider_error"}}};
    }
  }
  if (const auto* notice = block.as<conversation::SystemNotificationContent>();
      notice && notice->notification_type == conversation::SystemNotificationType::CreditsExhausted) {
    base::Json data{{"reason", "credits_exhausted"}};
    if (notice->data && notice->data->is_object()) {
      auto url = notice->data->find("top_up_url");
      if (url != notice->data->end() && url->is_string()) data["url"] = *url;
    }
    return jsonrpc::ErrorObject{jsonrpc::kInternalError, notice->msg, std::move(data)};
  }
  return std::nullopt;
}

namespace {

acp_sdk::TextContent acp_text(std::string text) {
  acp_sdk::TextContent out;
  out.text = std::move(text);
  return out;
}

acp_sdk::ImageContent acp_image(const mcp::ImageContent& image) {
  acp_sdk::ImageContent out;
  out.data = image.data;
  out.mime_type = image.mime_type;
  if (image.annotations && image.annotations->audience) {
    acp_sdk::Annotations annotations;
    std::vector<acp_sdk::Role> audience;
    for (auto role : *image.annotations->audience)
      audience.push_back(role == mcp::Role::Assistant ? acp_sdk::Role::Assistant : acp_sdk::Role::User);
    annotations.audience = std::move(audience);
    out.annotations = std::move(annotations);
  }
  return out;
}

acp_sdk::SessionUpdate chunk_update(const conversation::Message& message, acp_sdk::ContentBlock block) {
  auto chunk = message_meta::content_chunk_for_message(message, std::move(block));
  if (message.role == conversation::Role::User) return acp_sdk::UserMessageChunk{std::move(chunk)};
  return acp_sdk::AgentMessageChunk{std::move(chunk)};
}

}  // namespace

AcpResult<ForwardOutcome> forward_agent_stream(const MethodContext& ctx, SessionTable& table, Connection& client,
                                               const std::string& session_id, turn::TurnHandle handle,
                                               const acp_sdk::ClientConnection& connection,
                                               const std::shared_ptr<agents::Agent>& agent,
                                               const base::CancellationToken& token, PromptUsage& usage) {
  ForwardOutcome outcome;
  std::map<std::string, conversation::ToolRequest, std::less<>> pending_requests;
  ForwardLabelHooks labels(ctx, client, connection, session_id, agent);
  const bool enrich_labels = client.tool_call_label_enrichment();

  auto update = [&](acp_sdk::SessionUpdate u) {
    return sent(connection.session_update(acp_sdk::SessionNotification{session_id, std::move(u), std::nullopt}));
  };

  auto forward_message = [&](conversation::Message message) -> AcpResult<void> {
    if (message.role == conversation::Role::Assistant)
      outcome.output_limit_reached = message.metadata.output_token_limit_reached;
    if (!table.find_acp_session(session_id))
      return std::unexpected(invalid_params_with_data("Session not found: " + session_id));
    message = message_meta::populate_output_token_limit_content(std::move(message));
    for (const auto& block : message.content) {
      if (auto error = prompt_error_from_message_content(block)) return std::unexpected(std::move(*error));
      if (const auto* text = block.as<mcp::TextContent>()) {
        NUVEX_TRY(update(chunk_update(message, acp_text(text->text))));
        labels.chain_broken();
      } else if (const auto* image = block.as<mcp::ImageContent>()) {
        NUVEX_TRY(update(chunk_update(message, acp_image(*image))));
        labels.chain_broken();
      } else if (const auto* thinking = block.as<conversation::ThinkingContent>()) {
        NUVEX_TRY(update(acp_sdk::AgentThoughtChunk{
            message_meta::content_chunk_for_message(message, acp_text(thinking->thinking))}));
        labels.chain_broken();
      } else if (const auto* request = block.as<conversation::ToolRequest>()) {
        pending_requests.insert_or_assign(request->id, *request);
        NUVEX_TRY(update(acp_sdk::ToolCallStart{
            tool_calls::build_initial_tool_call_with_message_meta(*request, message, enrich_labels)}));
        if (enrich_labels && request->tool_call) labels.tool_call_sent(*request);
        labels.request_seen(*request);
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        auto seen = pending_requests.find(response->id);
        const conversation::ToolRequest* matching = seen == pending_requests.end() ? nullptr : &seen->second;
        NUVEX_TRY(update(tool_calls::make_tool_call_update(
            response->id, tool_calls::tool_call_update_fields_from_response(*response, matching, false),
            tool_calls::trusted_update_meta(*response))));
        labels.response_seen(response->id);
      } else if (const auto* action = block.as<conversation::ActionRequired>()) {
        if (const auto* confirmation = std::get_if<conversation::ToolConfirmationAction>(&action->data)) {
          NUVEX_TRY(handle_tool_permission_request(connection, session_id,
                                                   PendingToolPermission{confirmation->id, confirmation->tool_name,
                                                                         confirmation->arguments, confirmation->prompt},
                                                   PermissionAnswerContext{handle.answers(), token}));
        } else if (const auto* question = std::get_if<conversation::ElicitationRequestAction>(&action->data)) {
          NUVEX_TRY(forward_elicitation_request(client, connection, session_id, handle.answers(), *question));
        }
      } else if (const auto* notice = block.as<conversation::SystemNotificationContent>()) {
        NUVEX_TRY(send_status_message_update(connection, client.custom_notifications(), session_id, *notice));
      }
    }
    return {};
  };

  while (true) {
    auto item = handle.next();
    if (token.is_cancelled()) {
      outcome.cancelled = true;
      // A drained turn stops by itself and stores its iteration meanwhile;
      // nothing of it reaches the client any more.
      while (handle.next()) {
      }
      break;
    }
    if (!item) {
      labels.chain_broken();
      return outcome;
    }
    if (!*item)
      return std::unexpected(internal_error_with_data("Error in agent response stream: " + item->error().message()));
    auto& event = **item;
    if (auto* message = std::get_if<turn_types::MessageEvent>(&event)) {
      NUVEX_TRY(forward_message(std::move(message->message)));
    } else if (auto* call = std::get_if<turn_types::UsageUpdate>(&event)) {
      if (auto sent_usage = usage.model_call(call->usage, token); !sent_usage)
        base::log::warn(
            "Failed to send mid-turn usage update",
            {{"session_id", session_id}, {"error", base::to_compact(jsonrpc::to_json(sent_usage.error()))}});
    } else if (auto* message_usage = std::get_if<turn_types::MessageUsageEvent>(&event)) {
      if (!client.custom_notifications()) continue;
      protocol_types::NuvexSessionNotification notification{
          session_id,
          protocol_types::MessageUsageUpdate{message_usage->message_id, message_usage_data(message_usage->usage)}};
      auto outgoing = notification.to_notification();
      NUVEX_TRY(sent(connection.notify(outgoing.method, std::move(outgoing.params))));
    } else if (std::holds_alternative<turn_types::ConversationReplaced>(event)) {
      usage.conversation_replaced();
    } else if (auto* retry_wait = std::get_if<turn_types::RetryWaitEvent>(&event)) {
      // The same line the chat shows on its status line while the wait lasts.
      NUVEX_TRY(send_progress_message_update(connection, client.custom_notifications(), session_id,
                                             provider_types::retry_wait_notice(retry_wait->wait)));
    } else if (auto* notification = std::get_if<turn_types::ExtensionNotification>(&event)) {
      // A client-backed tool waits for its update to be sent before its
      // next request to the client.
      const tool_calls::CarriedUpdateSending sending(notification->notification);
      if (auto shown = forward_tool_notification(notification->request_id, notification->notification))
        NUVEX_TRY(update(std::move(*shown)));
    }
  }

  // Cancelled: the turn ends with its stream; foreground subagents still
  // running are recorded as cancelled in the conversation.
  handle.cancel_with_subagents();
  return outcome;
}

}  // namespace nuvex::acp
