// send_message: one full turn of another session's agent, run inside the
// tool call.

#include <atomic>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/execution/orchestrator/orchestrator_client.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/turn_handle.hpp"
#include "core/turn/unattended_approval.hpp"
#include "core/turn/unattended_run.hpp"
#include "providers/init/create.hpp"

namespace nuvex::execution::orchestrator {

namespace {

using base::Json;
using conversation::Message;

// The target agent runs the turn in `mode` and goes back to its own mode
// afterwards, unless someone changed it meanwhile.
class ModeForTurn {
 public:
  ModeForTurn(agents::ModeSlot& slot, conversation::NuvexMode mode) : slot_(slot), own_(slot.get()), turn_(mode) {
    slot_.set(turn_);
  }
  ModeForTurn(const ModeForTurn&) = delete;
  ModeForTurn& operator=(const ModeForTurn&) = delete;
  ~ModeForTurn() {
    if (slot_.get() == turn_) slot_.set(own_);
  }

 private:
  agents::ModeSlot& slot_;
  conversation::NuvexMode own_;
  conversation::NuvexMode turn_;
};

struct TurnOutcome {
  std::vector<std::string> texts;
  bool cancelled_by_parent = false;
};

// One turn of the target, in `mode` and unattended; both end with the turn,
// before the caller gives up the session's registration.
base::Expected<TurnOutcome, std::string> run_target_turn(agents::Agent& agent, const std::string& target_id,
                                                         const std::string& text, conversation::NuvexMode mode,
                                                         const base::CancellationToken& run_token,
                                                         const base::CancellationToken& call_token) {
  ModeForTurn mode_for_turn(*agent.mode_slot(), mode);
  const auto unattended = turn::unattended_turn(agent, target_id);

  agents::types::SessionConfig session_config;
  session_config.id = target_id;
  auto handle = turn::TurnHandle::start(agent, Message::user().with_text(text), std::move(session_config), run_token,
                                        turn::seam::enabled());
  if (!handle) return std::unexpected("Failed to start reply: " + handle.error().message());

  TurnOutcome out;
  std::atomic<bool> cancelled_by_parent{false};
  const auto parent_cancel = call_token.on_cancel([&] {
    cancelled_by_parent = true;
    run_token.cancel();
  });

  auto& texts = out.texts;
  std::optional<std::string> texts_id;  // the message the last text came from
  turn::UnattendedRun run;
  run.on_message = [&](const Message& message) {
    // The turn reports a provider failure as a message for the user only;
    // the caller's model must see it too, not an empty success.
    for (const auto& block : message.content)
      if (const auto* failure = block.as<conversation::ErrorContent>()) {
        texts.push_back("Error during agent processing: " + failure->message);
        texts_id.reset();
      }
    auto said = message.as_concat_text();
    if (said.empty()) return;
    // A reply streams in pieces of one message (one id): they are one text.
    if (message.id && texts_id == message.id && !texts.empty()) {
      texts.back() += said;
    } else {
      texts.push_back(std::move(said));
    }
    texts_id = message.id;
  };
  if (auto failure = turn::run_unattended(*handle, run))
    texts.push_back("Error during agent processing: " + failure->error.message());

  if (run_token.is_cancelled()) handle->cancel_with_subagents();
  out.cancelled_by_parent = cancelled_by_parent;
  return out;
}

}  // namespace

HandlerResult OrchestratorClient::handle_send_message(const std::string& caller_id,
                                                      const std::optional<Json>& arguments,
                                                      const base::CancellationToken& token) const {
  if (!arguments) return std::unexpected("Missing arguments");
  auto target_id = extract_string(*arguments, "session_id");
  if (!target_id) return std::unexpected(std::move(target_id.error()));
  auto text = extract_string(*arguments, "message");
  if (!text) return std::unexpected(std::move(text.error()));

  auto caller = caller_session(caller_id);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (*target_id == caller_id) return std::unexpected("Cannot send a message to the orchestrator's own session");
  if (caller->session_type == session::SessionType::SubAgent) {
    if (!caller->parent_session_id)
      return std::unexpected("Delegated tasks without a parent session cannot send messages");
    auto target = context_.session_manager->get_session(*target_id, false, {});
    if (!target) return std::unexpected("Failed to get target session: " + target.error().message());
    if (target->session_type != session::SessionType::SubAgent ||
        target->parent_session_id != caller->parent_session_id)
      return std::unexpected("Delegated tasks can only send messages to sibling delegated sessions");
  }

  auto manager = get_agent_manager();
  if (!manager) return std::unexpected(std::move(manager.error()));
  auto agent = (*manager)->get_or_create_agent(*target_id);
  if (!agent)
    return std::unexpected(
        fmt::format("Failed to get agent for session '{}': {}", *target_id, agent.error().message()));

  if (!(*agent)->get_provider())
    if (auto own = get_provider()) {
      auto again = caller_session(caller_id);
      if (!again) return std::unexpected(std::move(again.error()));
      const auto extensions = extensions_for_other_agent(*again);
      auto model_config = context_.model_config_for_session(caller_id);
      if (!model_config) return std::unexpected(std::move(model_config.error()));
      // A provider that cannot be made is not reported here: the target's
      // turn then fails for want of one, and says so.
      if (auto created = providers::init::create((*own)->get_name(), extensions))
        if (auto installed = (*agent)->update_provider(std::move(*created), std::move(*model_config), *target_id);
            !installed)
          return std::unexpected("Failed to set provider: " + installed.error().message());
    }

  base::CancellationToken run_token;
  if (!(*manager)->try_register_cancel_token(*target_id, run_token))
    return std::unexpected(
        fmt::format("Session '{}' is currently busy. Use interrupt_agent first, or wait.", *target_id));
  CancelTokenGuard guard(*target_id, *manager);

  // Nobody answers an approval in this turn; it runs under the stricter of
  // the two sessions' modes, so messaging a session never widens what
  // either of them allows.
  const auto mode = turn::stricter_mode(caller->nuvex_mode, (*agent)->nuvex_mode());
  auto outcome = run_target_turn(**agent, *target_id, *text, mode, run_token, token);
  (*manager)->unregister_cancel_token(*target_id);
  guard.disarm();
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  if (outcome->cancelled_by_parent) return std::unexpected("Cancelled by parent session");
  const auto& texts = outcome->texts;
  if (texts.empty()) return std::string("Agent completed without producing text output.");
  std::string out = "## Response from session " + *target_id + "\n\n";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n\n" : "") + texts[i];
  return out;
}

}  // namespace nuvex::execution::orchestrator
