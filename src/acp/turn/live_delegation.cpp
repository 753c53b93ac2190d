// What a live voice interaction hands to the session's agent: delegated
// runs (a turn of the agent, forwarded to the client like a prompt turn,
// whose last answer the voice model speaks), steering of the run in
// progress, the spoken transcript, and the watcher that announces the
// interaction's end.

#include "acp/turn/live_delegation.hpp"

#include <chrono>
#include <map>
#include <utility>

#include "acp/meta/message_meta.hpp"
#include "acp/run_guard.hpp"
#include "acp/session_table.hpp"
#include "acp/tool_calls/carried_update.hpp"
#include "acp/tool_calls/conversion.hpp"
#include "acp/tool_calls/enrichment.hpp"
#include "acp/tool_notifications.hpp"
#include "acp/turn/elicitation.hpp"
#include "acp/turn/permission.hpp"
#include "acp/turn/usage.hpp"
#include "acp/turn_records.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/uuid.hpp"
#include "core/turn/background_tasks.hpp"
#include "core/turn/turn_handle.hpp"
#include "protocol_types/custom_notifications.hpp"

namespace nuvex::acp {

namespace {

using base::Json;
using conversation::Message;
using conversation::Role;

constexpr std::string_view kDelegationInstruction =
    "You support a live conversation. Treat the latest delegated input as an update to this session's earlier "
    "context. Voice transcripts may be incomplete. If required information is missing, ask a brief clarification "
    "instead of guessing. End every run with a concise, user-facing result below 400 tokens. State the outcome, "
    "what changed, validation performed, failures, and any required user action. Do not include raw tool output.";

constexpr std::string_view kAlreadyWorking = "Nuvex is already working on a task.";
constexpr std::string_view kCouldNotStart = "Nuvex couldn't start the task.";
constexpr std::string_view kFailed = "The task failed before it could complete.";
constexpr std::string_view kCancelled = "The task was cancelled.";
constexpr std::string_view kNoResult = "The task finished without a result to share.";
constexpr std::string_view kSteerRefused = "The task could not receive the latest instruction.";
constexpr std::string_view kSteerQueued =
    "The latest instruction was added to the work in progress. Wait for its updated result.";

// How often the watcher looks whether the client's connection has ended.
constexpr auto kConnectionPoll = std::chrono::milliseconds(100);
// The interaction bounds its provider's stop to 20 s; its end is awaited a
// little longer.
constexpr auto kAbandonedStopWait = std::chrono::seconds(25);

void send(const acp_sdk::ClientConnection& connection, const std::string& session_id, acp_sdk::SessionUpdate update) {
  (void)connection.session_update({session_id, std::move(update), std::nullopt});
}

acp_sdk::ContentBlock text_block(std::string text) {
  acp_sdk::TextContent block;
  block.text = std::move(text);
  return block;
}

acp_sdk::SessionUpdate chunk_by_role(const Message& message, acp_sdk::ContentBlock block) {
  auto chunk = message_meta::content_chunk_for_message(message, std::move(block));
  if (message.role == Role::User) return acp_sdk::UserMessageChunk{std::move(chunk)};
  return acp_sdk::AgentMessageChunk{std::move(chunk)};
}

// The last user-visible answer of a run, built up from its streamed pieces.
struct RunResult {
  std::optional<std::string> message_id;
  std::string text;

  void add(const Message& shown, const std::optional<std::string>& id) {
    std::string piece;
    for (const auto& block : shown.content)
      if (const auto* t = block.as<mcp::TextContent>()) piece += t->text;
    if (piece.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return;
    if (message_id && id && *message_id == *id) {
      text += piece;
      return;
    }
    message_id = id;
    text = std::move(piece);
  }
};

}  // namespace

LiveMainAgent live_main_agent(std::shared_ptr<SessionTable> self, acp_sdk::ClientConnection connection,
                              std::shared_ptr<agents::Agent> agent) {
  LiveMainAgent main;
  main.start = [self, connection, agent](std::string session_id, std::string instruction) {
    return start_live_delegation(self, std::move(session_id), std::move(instruction), connection, agent);
  };
  main.steer = [self](std::string session_id, std::string instruction) {
    return steer_live_delegation(self->context(), session_id, std::move(instruction));
  };
  return main;
}

base::Expected<LiveMainAgent::DelegatedRun, std::string> start_live_delegation(std::shared_ptr<SessionTable> self,
                                                                               std::string session_id,
                                                                               std::string request,
                                                                               acp_sdk::ClientConnection connection,
                                                                               std::shared_ptr<agents::Agent> agent) {
  if (!self || !self->context().active_runs) return std::unexpected(std::string(kAlreadyWorking));
  base::CancellationToken token;
  std::string run_id = "run_" + base::uuid_v4();
  if (!self->context().active_runs->start_live_delegation(session_id, run_id, token, agent))
    return std::unexpected(std::string(kAlreadyWorking));
  // The guard lives with the run from now on, so a run the interaction
  // drops, even one never started, leaves the session without it and
  // without its queued steering.
  std::unique_ptr<ActiveRunDropGuard> guard(new ActiveRunDropGuard(self->active_run_guard(session_id, run_id, token)));
  return LiveMainAgent::DelegatedRun([self = std::move(self), guard = std::move(guard),
                                      session_id = std::move(session_id), request = std::move(request),
                                      run_id = std::move(run_id), token, connection = std::move(connection),
                                      agent = std::move(agent)]() {
    return run_live_delegation(self->context(), *self, self->connection(), session_id, request, run_id, token,
                               connection, agent);
  });
}

std::string run_live_delegation(const MethodContext& ctx, SessionTable& table, Connection& client,
                                const std::string& session_id, const std::string& request, const std::string& run_id,
                                const base::CancellationToken& token, const acp_sdk::ClientConnection& connection,
                                const std::shared_ptr<agents::Agent>& agent) {
  (void)send_active_run_update(connection, session_id, run_id);
  const auto end_run = [&] {
    table.clear_active_run(session_id, run_id);
    (void)send_active_run_update(connection, session_id, std::nullopt);
  };

  Message prompt = Message::user().with_text(std::string(kDelegationInstruction) + "\n\n" + request);
  agents::types::SessionConfig settings;
  settings.id = session_id;
  auto handle = turn::TurnHandle::start(*agent, std::move(prompt), std::move(settings), token, true);
  if (!handle) {
    end_run();
    return std::string(kCouldNotStart);
  }

  std::map<std::string, conversation::ToolRequest, std::less<>> requests;
  RunResult result;
  const bool labels = client.tool_call_label_enrichment();
  const bool usage_updates = client.custom_notifications();
  auto session_ptr = std::make_shared<const std::string>(session_id);

  const auto forward = [&](const Message& message) {
    const Message shown = message.user_visible_content();
    const bool visible = message.metadata.user_visible;
    for (const auto& block : shown.content) {
      if (const auto* r = block.as<conversation::ToolRequest>()) requests[r->id] = *r;
      const bool structural = block.as<conversation::ToolRequest>() || block.as<conversation::ToolResponse>() ||
                              block.as<conversation::ActionRequired>() || block.as<conversation::ThinkingContent>();
      if (!visible && !structural) continue;
      if (const auto* t = block.as<mcp::TextContent>()) {
        send(connection, session_id, chunk_by_role(shown, text_block(t->text)));
      } else if (const auto* image = block.as<mcp::ImageContent>()) {
        acp_sdk::ImageContent out;
        out.data = image->data;
        out.mime_type = image->mime_type;
        send(connection, session_id, chunk_by_role(shown, std::move(out)));
      } else if (const auto* error = block.as<conversation::ErrorContent>()) {
        send(connection, session_id,
             acp_sdk::AgentMessageChunk{message_meta::content_chunk_for_message(shown, text_block(error->message))});
      } else if (const auto* thinking = block.as<conversation::ThinkingContent>()) {
        send(
            connection, session_id,
            acp_sdk::AgentThoughtChunk{message_meta::content_chunk_for_message(shown, text_block(thinking->thinking))});
      } else if (const auto* r = block.as<conversation::ToolRequest>()) {
        auto sent = connection.session_update(
            {session_id,
             acp_sdk::ToolCallStart{tool_calls::build_initial_tool_call_with_message_meta(*r, shown, labels)},
             std::nullopt});
        if (sent && labels && r->tool_call)
          tool_calls::spawn_tool_title_enrichment(agent, {connection, session_ptr}, ctx.session_manager, session_id,
                                                  *r);
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        auto found = requests.find(response->id);
        auto fields = tool_calls::tool_call_update_fields_from_response(
            *response, found == requests.end() ? nullptr : &found->second, false);
        Json meta = tool_calls::trusted_update_meta(*response).value_or(Json::object());
        message_meta::extend_message_meta(meta, shown, shown.metadata.steer);
        send(connection, session_id,
             tool_calls::make_tool_call_update(response->id, std::move(fields), std::move(meta)));
      } else if (const auto* action = block.as<conversation::ActionRequired>()) {
        if (const auto* question = std::get_if<conversation::ElicitationRequestAction>(&action->data)) {
          if (auto handled = handle_form_elicitation(client, connection, session_id, handle->answers(), *question);
              !handled)
            base::log::warn("live delegation: elicitation could not be relayed",
                            {{"session_id", session_id}, {"request_id", question->id}});
        } else if (const auto* confirmation = std::get_if<conversation::ToolConfirmationAction>(&action->data)) {
          if (auto asked =
                  handle_tool_permission_request(connection, session_id,
                                                 PendingToolPermission{confirmation->id, confirmation->tool_name,
                                                                       confirmation->arguments, confirmation->prompt},
                                                 PermissionAnswerContext{handle->answers(), token});
              !asked)
            base::log::warn("live delegation: permission request could not be sent",
                            {{"session_id", session_id}, {"request_id", confirmation->id}});
        }
      } else if (const auto* notice = block.as<conversation::SystemNotificationContent>()) {
        (void)send_status_message_update(connection, client.custom_notifications(), session_id, *notice);
      }
    }
    if (message.role == Role::Assistant && visible) result.add(shown, message.id);
  };

  bool cancelled = false;
  while (auto item = handle->next()) {
    if (token.is_cancelled()) {
      cancelled = true;
      break;
    }
    if (!*item) {
      end_run();
      return std::string(kFailed);
    }
    std::visit(base::Overloaded{
                   [&](const turn_types::MessageEvent& e) { forward(e.message); },
                   [&](const turn_types::MessageUsageEvent& e) {
                     if (!usage_updates) return;
                     protocol_types::NuvexSessionNotification update{
                         session_id, protocol_types::MessageUsageUpdate{e.message_id, message_usage_data(e.usage)}};
                     auto out = update.to_notification();
                     (void)connection.notify(out.method, std::move(out.params));
                   },
                   [&](const turn_types::ExtensionNotification& e) {
                     const tool_calls::CarriedUpdateSending sending(e.notification);
                     if (auto update = tool_notification_update(e.request_id, e.notification))
                       send(connection, session_id, std::move(*update));
                   },
                   [](const auto&) {},
               },
               **item);
  }
  if (token.is_cancelled()) cancelled = true;
  if (cancelled) handle->cancel_with_subagents();
  end_run();
  if (cancelled) return std::string(kCancelled);
  if (!result.text.empty()) return result.text;
  return std::string(kNoResult);
}

base::Expected<std::string, std::string> steer_live_delegation(const MethodContext& ctx, const std::string& session_id,
                                                               std::string instruction) {
  auto run = ctx.active_runs ? ctx.active_runs->agent_run(session_id) : std::nullopt;
  if (!run || !run->agent) return std::unexpected(std::string(kSteerRefused));
  Message message = Message::user().with_text(instruction);
  message.id.reset();
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  run->agent->steer(session_id, std::move(message));
  return std::string(kSteerQueued);
}

TranscriptPublisher live_transcript_publisher(acp_sdk::ClientConnection connection, std::string session_id) {
  return std::make_shared<const std::function<void(const Message&)>>(
      [connection = std::move(connection), session_id = std::move(session_id)](const Message& message) {
        if (message.content.size() != 1) return;
        const auto* text = message.content.front().as<mcp::TextContent>();
        if (!text) return;
        send(connection, session_id, chunk_by_role(message, text_block(text->text)));
      });
}

void watch_live_interaction(const MethodContext& ctx, Connection& client, const acp_sdk::ClientConnection& connection,
                            std::string session_id, const StartedLiveInteraction& interaction) {
  turn::spawn_background_task([custom = client.custom_notifications(), id = interaction.interaction_id,
                               completion = interaction.completion, service = ctx.live_voice, connection,
                               session_id = std::move(session_id)](const base::CancellationToken& token) {
    if (!completion) return;
    bool settled = false;
    while (!settled && !token.is_cancelled() && !connection.is_closed())
      settled = completion->settled_within(kConnectionPoll);
    if (!settled) {
      // Nobody is left to hear the interaction, or the program is ending:
      // stop it and give it the time to close the voice session on the
      // provider's side, which would otherwise be left open. The program
      // waits for this task before it exits.
      if (service)
        if (auto running = service->cancel_interaction(session_id, id))
          (*running)->wait({}, base::deadline_after(kAbandonedStopWait));
      return;
    }
    auto ended = completion->wait({}, base::deadline_after(std::chrono::milliseconds(0)));
    if (!ended || !custom) return;
    protocol_types::NuvexSessionNotification update{
        session_id,
        protocol_types::LiveVoiceInteractionEndedUpdate{id, *ended == LiveVoiceInteractionCompletion::Stopped
                                                                ? protocol_types::LiveVoiceInteractionOutcome::Stopped
                                                                : protocol_types::LiveVoiceInteractionOutcome::Failed}};
    auto out = update.to_notification();
    (void)connection.notify(out.method, std::move(out.params));
  });
}

}  // namespace nuvex::acp
