#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "core/agents/agent.hpp"
#include "core/execution/manager.hpp"
#include "core/gateway/handler/approval_prompt.hpp"
#include "core/gateway/handler/gateway_handler.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/turn_handle.hpp"
#include "provider_types/provider_error.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {

namespace {

using conversation::Message;
using conversation::Permission;

constexpr auto kTypingInterval = std::chrono::seconds(4);

// Keeps the chat's typing indicator up while a turn runs: chat platforms
// drop it after a few seconds. Stopped and waited for when the relay
// leaves, on every path, so no indicator follows the answer.
class TypingTask {
 public:
  TypingTask(std::shared_ptr<Gateway> gateway, PlatformUser user) {
    // The first indicator went out before the turn started.
    task_ = base::spawn([gateway = std::move(gateway), user = std::move(user), stop = stop_] {
      auto next = base::Clock::now() + kTypingInterval;
      while (!stop.wait_until(next)) {
        if (auto sent = gateway->send_message(user, OutgoingTyping{}); !sent)
          base::log::debug("failed to re-send typing indicator", {{"error", sent.error().message()}});
        next += kTypingInterval;
      }
    });
  }
  ~TypingTask() { stop(); }
  TypingTask(const TypingTask&) = delete;
  TypingTask& operator=(const TypingTask&) = delete;

  void stop() {
    if (!task_) return;
    stop_.cancel();
    task_->join();
    task_.reset();
  }

 private:
  base::CancellationToken stop_;
  std::optional<base::JoinHandle<void>> task_;
};

// Takes `ids` out of the user's queue, and the user's entry with the last one.
void forget_requests(PendingConfirmations& table, const PlatformUser& user, const std::vector<std::string>& ids) {
  std::lock_guard lock(table.mutex);
  auto entry = table.entries.find(user);
  if (entry == table.entries.end()) return;
  for (const auto& id : ids) std::erase(entry->second.request_ids, id);
  if (entry->second.request_ids.empty()) table.entries.erase(entry);
}

// Takes the approvals a turn asked for out of the table when the relay of
// that turn leaves: once the turn has ended (cancelled, failed) nobody
// waits for those answers, and while they stayed the user's every message
// would be read as one.
class AskedApprovals {
 public:
  AskedApprovals(PendingConfirmations& table, const PlatformUser& user) : table_(table), user_(user) {}
  ~AskedApprovals() {
    if (!ids_.empty()) forget_requests(table_, user_, ids_);
  }
  AskedApprovals(const AskedApprovals&) = delete;
  AskedApprovals& operator=(const AskedApprovals&) = delete;

  void add(std::string id) { ids_.push_back(std::move(id)); }

 private:
  PendingConfirmations& table_;
  const PlatformUser& user_;
  std::vector<std::string> ids_;
};

std::string_view role_name(conversation::Role role) {
  return role == conversation::Role::Assistant ? "assistant" : "user";
}

}  // namespace

base::Result<void> GatewayHandler::relay_to_session(const IncomingMessage& message, const std::string& session_id) {
  const PlatformUser& user = message.user;
  auto send_text = [&](std::string text) { return gateway_->send_message(user, OutgoingText{std::move(text)}); };

  NUVEX_TRY(gateway_->send_message(user, OutgoingTyping{}));

  // A changed extension list needs a new agent: a cached one keeps the
  // extensions it was built with.
  if (NUVEX_TRY(sync_session_config(session_id))) agent_manager_->remove_session_if_loaded(session_id);

  auto agent_result = agent_manager_->get_or_create_agent(session_id);
  if (!agent_result) {
    if (provider_types::is_auth_required(agent_result.error()))
      return send_text("\u26A0\uFE0F Failed to configure provider: " + agent_result.error().message());
    return std::unexpected(std::move(agent_result.error()));
  }
  const std::shared_ptr<agents::Agent> agent = std::move(*agent_result);

  const session::Session session = NUVEX_TRY(agent_manager_->sessions()->get_session(session_id, false, {}));
  if (auto restored = agent->restore_provider_from_session(session); !restored)
    return send_text("\u26A0\uFE0F Failed to configure provider: " + restored.error().message());
  // An extension that does not load leaves its tools out of the turn; the
  // model says so if it misses them.
  (void)agent->load_extensions_from_session(session);

  const base::CancellationToken turn_token;
  agents::types::SessionConfig session_config;
  session_config.id = session_id;
  session_config.max_turns = gateway_max_turns(config::Config::global());
  auto started = turn::TurnHandle::start(*agent, Message::user().with_text(message.text), std::move(session_config),
                                         turn_token, turn::seam::enabled());
  if (!started) return send_text("\u26A0\uFE0F Failed to start agent: " + started.error().message());
  turn::TurnHandle handle = std::move(*started);

  AskedApprovals asked(*pending_confirmations_, user);
  TypingTask typing(gateway_, user);

  std::string pending_text;
  bool sent_any = false;
  std::int64_t event_count = 0;

  auto flush = [&] {
    if (pending_text.empty()) return;
    // The turn goes on whether or not the chat took this part of the answer.
    (void)send_text(std::exchange(pending_text, {}));
    sent_any = true;
  };

  auto announce = [&](const conversation::ToolConfirmationAction& confirmation) {
    std::string prompt = approval_prompt(confirmation);
    {
      // In the table before the prompt goes out, so an answer cannot
      // arrive before its question.
      std::lock_guard lock(pending_confirmations_->mutex);
      auto& entries = pending_confirmations_->entries;
      if (auto entry = entries.find(user); entry != entries.end())
        entry->second.request_ids.push_back(confirmation.id);
      else
        entries.emplace(user, PendingConfirmation{{confirmation.id}, session_id, handle.answers(), turn_token});
    }
    asked.add(confirmation.id);
    auto sent = send_text(std::move(prompt));
    sent_any = true;
    if (sent) return;

    // Nobody can answer a prompt that never arrived; the turn would wait
    // for it for good.
    base::log::error("failed to deliver tool approval prompt; denying tool call",
                     {{"session_id", session_id}, {"error", sent.error().message()}});
    forget_requests(*pending_confirmations_, user, {confirmation.id});
    if (auto denied = handle.answers().deliver_confirmation(confirmation.id, Permission::DenyOnce); !denied) {
      base::log::error("failed to deny undeliverable tool approval", {{"session_id", session_id},
                                                                       {"request_id", confirmation.id},
                                                                       {"error", denied.error().message()}});
      turn_token.cancel();
      std::lock_guard lock(pending_confirmations_->mutex);
      pending_confirmations_->entries.erase(user);
    }
  };

  while (auto item = handle.next()) {
    ++event_count;
    if (!*item) {
      base::log::error("gateway stream: error at event " + std::to_string(event_count),
                       {{"session_id", session_id}, {"error", item->error().message()}});
      typing.stop();
      // What came before the error may be half an answer; the chat is told
      // the turn failed instead.
      return send_text("\u26A0\uFE0F Agent error: " + item->error().message());
    }
    const turn_types::AgentEvent& event = **item;
    if (std::holds_alternative<turn_types::ExtensionNotification>(event)) {
      base::log::debug("gateway stream: mcp notification " + std::to_string(event_count), {{"session_id", session_id}});
      continue;
    }
    if (std::holds_alternative<turn_types::ConversationReplaced>(event)) {
      base::log::debug("gateway stream: history replaced " + std::to_string(event_count), {{"session_id", session_id}});
      continue;
    }
    const auto* message_event = std::get_if<turn_types::MessageEvent>(&event);
    if (!message_event) continue;
    const Message& streamed = message_event->message;
    base::log::debug("gateway stream: message event " + std::to_string(event_count),
                     {{"session_id", session_id},
                      {"role", role_name(streamed.role)},
                      {"content_items", static_cast<std::int64_t>(streamed.content.size())}});
    // Tool results travel as user messages; the chat sees only what the
    // agent says.
    if (streamed.role != conversation::Role::Assistant) continue;
    for (const auto& block : streamed.content) {
      if (const auto* text = block.as<mcp::TextContent>()) {
        pending_text += text->text;
      } else if (const auto* request = block.as<conversation::ToolRequest>()) {
        flush();
        if (request->tool_call) {
          base::log::debug("gateway stream: tool request",
                           {{"session_id", session_id}, {"tool", request->tool_call->name}});
          (void)gateway_->send_message(user, OutgoingTyping{});
        }
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        base::log::debug("gateway stream: tool response", {{"session_id", session_id},
                                                            {"id", response->id},
                                                            {"success", response->tool_result ? "true" : "false"}});
      } else if (const auto* action = block.as<conversation::ActionRequired>()) {
        if (const auto* confirmation = std::get_if<conversation::ToolConfirmationAction>(&action->data)) {
          flush();
          announce(*confirmation);
        }
      }
    }
  }

  typing.stop();
  base::log::debug("gateway stream: finished", {{"session_id", session_id},
                                                {"event_count", event_count},
                                                {"pending_text_len", static_cast<std::int64_t>(pending_text.size())},
                                                {"sent_any", sent_any ? "true" : "false"}});
  if (!pending_text.empty()) return send_text(std::move(pending_text));
  if (!sent_any) return send_text("(No response)");
  return {};
}

}  // namespace nuvex::gateway
