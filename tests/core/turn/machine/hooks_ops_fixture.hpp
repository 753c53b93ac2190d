#pragma once

// A state machine of the operations under test followed by the real
// inference runner, driven over a stored session (SQLite in a temp dir)
// with a scripted provider and scripted hook rules. The turn runs on the
// test's thread; its emitter has room for every event, which are kept.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "agent_engine/session_run.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/turn/machine/effects.hpp"
#include "core/turn/machine/provider_adapter.hpp"
#include "core/turn/machine/request_preparer.hpp"
#include "core/turn/machine/session_loader.hpp"
#include "core/turn/machine/types.hpp"
#include "core/turn/persist_fixture.hpp"
#include "fakes/scripted_hooks.hpp"
#include "fakes/scripted_provider.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::turn::machine::testing_support {

using agent_engine::ConversationEffect;
using base::Json;
using conversation::Conversation;
using conversation::Message;
using fakes::ScriptedProvider;
using hooks::HookEvent;
using provider_types::MessageStreamItem;
using turn_types::AgentEvent;
using Script = fakes::ScriptedHookRule::Script;

inline ScriptedProvider::Reply say(std::string text) {
  return ScriptedProvider::Reply{std::vector<MessageStreamItem>{
      provider_types::MessageStreamChunk(Message::assistant().with_text(text), std::nullopt)}};
}

// A message's text with the text of its system notifications (an inline
// notice has nothing else).
inline std::string shown_text(const Message& message) {
  std::string text = message.as_concat_text();
  for (const auto& block : message.content)
    if (const auto* notice = block.as<conversation::SystemNotificationContent>()) text += notice->msg;
  return text;
}

// The text of every message event, in order.
inline std::vector<std::string> message_texts(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events)
    if (const auto* m = std::get_if<turn_types::MessageEvent>(&event)) out.push_back(shown_text(m->message));
  return out;
}

inline std::vector<std::string> texts_of(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(shown_text(m));
  return out;
}

// The "message" or another string field of each payload a rule saw.
inline std::vector<std::string> payload_field(const fakes::ScriptedHookRule& rule, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& payload : rule.payloads()) out.push_back(payload.value(key, std::string("<absent>")));
  return out;
}

// The appended messages of an answer, in order.
inline std::vector<Message> appended(const NuvexStepResult& result) {
  std::vector<Message> out;
  for (const auto& effect : result.effects)
    if (const auto* change = std::get_if<ConversationEffect>(&effect.value))
      if (const auto* append = std::get_if<ConversationEffect::Append>(&change->value)) out.push_back(append->message);
  return out;
}

class HooksOpsTest : public turn::testing_support::PersistTest {
 protected:
  std::shared_ptr<const hooks::HookManager> hook_rules() const {
    return std::make_shared<const hooks::HookManager>(scripted.manager());
  }

  void add(const Message& message) { ASSERT_TRUE(sessions->add_message(session.id, message, {})); }

  // One turn of the session over `operations` and the inference step.
  base::Result<session::Session> run_turn(std::vector<std::shared_ptr<NuvexOperation>> operations) {
    std::vector<NuvexStep> steps;
    for (auto& op : operations) steps.push_back(NuvexStep::operation(std::move(op)));
    auto preparer = std::make_shared<NuvexInferenceRequestPreparer>(
        agent, agent->confirmation_coordinator()->session(session.id), 128000);
    steps.push_back(NuvexStep::inference(
        std::make_shared<NuvexInferenceRunner>(std::make_shared<NuvexInferenceProvider>(provider, std::nullopt),
                                               provider_types::ModelConfig("m1"), preparer)));
    NuvexStateMachine machine(std::move(steps), token);
    SessionManagerLoader loader(sessions);
    SessionManagerEffectHandler handler(sessions);
    return session_context::with_session_id(session.id, [&] {
      return agent_engine::run_session<session::Session, NuvexEffect>(machine, loader, handler, session.id,
                                                                      channel.emitter);
    });
  }

  std::vector<AgentEvent> drain() {
    std::vector<AgentEvent> out;
    while (auto event = channel.receiver.try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // The stored messages without the turn-context records the inference
  // step keeps beside them.
  std::vector<Message> stored_turn() {
    auto messages = stored_messages(session.id);
    std::erase_if(messages, [](const Message& m) { return m.metadata.turn_context; });
    return messages;
  }

  // The conversation as stored now.
  Conversation conversation() { return Conversation(stored_messages(session.id)); }

  session::Session session = new_session();
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  fakes::ScriptedHooks scripted;
  base::CancellationToken token;
  agent_engine::EventChannel channel = agent_engine::make_event_channel(token, 4096);
};

}  // namespace nuvex::turn::machine::testing_support
