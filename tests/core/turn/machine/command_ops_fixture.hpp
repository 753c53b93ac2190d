#pragma once

// A state machine of the operations under test and the real inference
// runner (provider adapter, request preparer, scripted provider), driven
// for one turn over a session in a temp SQLite store, its events kept.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "core/turn/machine/effects.hpp"
#include "core/turn/machine/inference_telemetry.hpp"
#include "core/turn/machine/provider_adapter.hpp"
#include "core/turn/machine/request_preparer.hpp"
#include "core/turn/machine/session_loader.hpp"
#include "core/turn/machine/types.hpp"
#include "core/turn/persist_fixture.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::turn::machine::testing_support {

using conversation::Message;
using fakes::ScriptedProvider;
using turn_types::AgentEvent;

// Passes every step; records the commands it is offered.
class RecordingOperation final : public NuvexOperation {
 public:
  std::string_view name() const override { return "recording"; }
  Result run(const session::Session&, const conversation::Conversation&, agent_engine::Emitter&) override {
    return NuvexOperationResult();
  }
  Result run_command(std::string_view command, std::string_view args, const session::Session&,
                     const conversation::Conversation&, agent_engine::Emitter&) override {
    offered.emplace_back(command, args);
    return NuvexOperationResult();
  }
  std::vector<std::pair<std::string, std::string>> offered;
};

class CommandOpsTest : public turn::testing_support::PersistTest {
 protected:
  CommandOpsTest() : session(new_session()) {
    provider->policy = ScriptedProvider::fast_policy(0);
    provider->replies = {ScriptedProvider::Reply{std::vector<provider_types::MessageStreamItem>{
        provider_types::MessageStreamChunk(Message::assistant().with_text("model answer"), std::nullopt),
    }}};
    agent->provider_slot()->set(provider);
  }

  struct Turn {
    base::Result<session::Session> outcome;
    std::vector<AgentEvent> events;
  };

  // Stores `prompt` as the turn's kickoff (unless empty) and runs one turn
  // of `operations`, then the inference step.
  Turn run_turn(std::string_view prompt, std::vector<std::shared_ptr<NuvexOperation>> operations,
                base::CancellationToken token = {}) {
    if (!prompt.empty()) store(Message::user().with_text(prompt));
    std::vector<NuvexStep> steps;
    for (auto& op : operations) steps.push_back(NuvexStep::operation(std::move(op)));
    auto preparer = std::make_shared<NuvexInferenceRequestPreparer>(
        agent, agent->confirmation_coordinator()->session(session.id), 128000);
    steps.push_back(NuvexStep::inference(std::make_shared<NuvexInferenceRunner>(
        std::make_shared<NuvexInferenceProvider>(provider, std::nullopt), provider_types::ModelConfig("gpt-4o"),
        preparer, std::make_shared<inference::ChatSpanTelemetry>())));
    NuvexStateMachine machine(std::move(steps), token);
    auto channel = agent_engine::make_event_channel(token, 1024);
    SessionManagerLoader loader(sessions);
    SessionManagerEffectHandler handler(sessions);
    Turn turn{session_context::with_session_id(
                  session.id,
                  [&] { return agent_engine::run_session(machine, loader, handler, session.id, channel.emitter); }),
              {}};
    while (auto event = channel.receiver.try_recv()) turn.events.push_back(std::move(*event));
    return turn;
  }

  void store(Message message) { ASSERT_TRUE(sessions->add_message(session.id, std::move(message), {})); }
  using PersistTest::stored;  // one session row by id
  // The stored conversation without the turn-context messages the request
  // preparer adds before a model call.
  std::vector<Message> stored() {
    auto messages = stored_messages(session.id);
    std::erase_if(messages, [](const Message& m) { return m.metadata.turn_context; });
    return messages;
  }

  // The texts of the emitted messages, in order.
  static std::vector<std::string> emitted_texts(const std::vector<AgentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
      if (const auto* m = std::get_if<turn_types::MessageEvent>(&event)) out.push_back(m->message.as_concat_text());
    return out;
  }

  static bool user_only(const Message& m) { return m.metadata.user_visible && !m.metadata.agent_visible; }
  static bool agent_only(const Message& m) { return !m.metadata.user_visible && m.metadata.agent_visible; }

  session::Session session;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("openai");
};

}  // namespace nuvex::turn::machine::testing_support
