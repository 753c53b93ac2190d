#pragma once

// A session's turn driven by a state machine made of the operations under
// test, the approval pass before them and the inference step after them,
// over the temp session store and a scripted provider.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_engine/session_run.hpp"
#include "core/turn/machine/effects.hpp"
#include "core/turn/machine/provider_adapter.hpp"
#include "core/turn/machine/session_loader.hpp"
#include "core/turn/machine/tool_approval_operation.hpp"
#include "fakes/scripted_provider.hpp"
#include "tool_ops_fixture.hpp"

namespace nuvex::turn::machine::testing_support {

using fakes::ScriptedProvider;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;

// One scripted model reply holding `message`.
inline ScriptedProvider::Reply reply(Message message) {
  return ScriptedProvider::Reply{std::vector<MessageStreamItem>{MessageStreamChunk(std::move(message), std::nullopt)}};
}
inline ScriptedProvider::Reply text_reply(std::string text) { return reply(Message::assistant().with_text(text)); }
inline ScriptedProvider::Reply call_reply(std::string id, mcp::CallToolRequestParams params) {
  return reply(Message::assistant().with_tool_request(std::move(id), std::move(params)));
}

// The session store as the driver needs it.
class TestStore final : public NuvexSessionLoader, public NuvexEffectHandler {
 public:
  explicit TestStore(const std::shared_ptr<session::SessionManager>& sessions)
      : loader_(sessions), handler_(sessions) {}
  base::Result<session::Session> load(std::string_view id) override { return loader_.load(id); }
  base::Result<void> apply_effects(const session::Session& s, std::vector<NuvexEffect>& effects,
                                   agent_engine::Emitter& emitter) override {
    return handler_.apply_effects(s, effects, emitter);
  }

 private:
  SessionManagerLoader loader_;
  SessionManagerEffectHandler handler_;
};

class MachineTest : public ToolOpsTest {
 protected:
  // Runs one turn of the session through the approval pass, `operations`
  // and the model; the events are kept in `events`.
  base::Result<session::Session> drive(std::vector<std::shared_ptr<NuvexOperation>> operations) {
    std::vector<NuvexStep> steps;
    steps.push_back(NuvexStep::operation(ToolApprovalOperation::for_agent(agent)));
    for (auto& op : operations) steps.push_back(NuvexStep::operation(std::move(op)));
    steps.push_back(NuvexStep::inference(std::make_shared<NuvexInferenceRunner>(
        std::make_shared<NuvexInferenceProvider>(provider, std::nullopt), provider_types::ModelConfig("m1"))));
    NuvexStateMachine machine(std::move(steps), events.token);
    TestStore store(sessions);
    return agent_engine::run_session<session::Session, NuvexEffect>(machine, store, session.id, events.channel.emitter);
  }

  void add(Message message) {
    auto added = sessions->add_message(session.id, std::move(message), {});
    ASSERT_TRUE(added) << added.error().full_message();
  }

  std::vector<Message> stored_messages() {
    auto loaded = sessions->get_session(session.id, true, {});
    EXPECT_TRUE(loaded && loaded->conversation);
    if (!loaded || !loaded->conversation) return {};
    return loaded->conversation->messages();
  }

  session::Session loaded() {
    auto s = sessions->get_session(session.id, true, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    return std::move(*s);
  }

  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  Events events;
};

}  // namespace nuvex::turn::machine::testing_support
