// One inference step of the product's machine end to end: the runner over
// the provider adapter and the request preparer, its answer stored by the
// effect handler.

#include <gtest/gtest.h>

#include <memory>
#include <string>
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
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using fakes::ScriptedProvider;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;

class InferenceStepTest : public turn::testing_support::PersistTest {
 protected:
  InferenceStepTest() : session(new_session()) {
    wrapped->replies = {ScriptedProvider::Reply{std::vector<MessageStreamItem>{
        MessageStreamChunk(Message::assistant().with_text("Hel"), std::nullopt),
        MessageStreamChunk(Message::assistant().with_text("lo"), std::nullopt),
        MessageStreamChunk(std::nullopt, conversation::ProviderUsage("m1", conversation::Usage{30, 2, 32, {}, {}})),
    }}};
  }

  // Runs the step on the session as stored and stores its answer.
  std::vector<turn_types::AgentEvent> step(agent_engine::InferenceInput input) {
    auto preparer = std::make_shared<NuvexInferenceRequestPreparer>(
        agent, agent->confirmation_coordinator()->session(session.id), 128000);
    NuvexInferenceRunner runner(std::make_shared<NuvexInferenceProvider>(wrapped, std::nullopt),
                                provider_types::ModelConfig("m1"), preparer,
                                std::make_shared<inference::ChatSpanTelemetry>());
    auto channel = agent_engine::make_event_channel({}, 64);
    auto loaded = SessionManagerLoader(sessions).load(session.id);
    EXPECT_TRUE(loaded);
    auto prepared = runner.prepare_session(*loaded);
    EXPECT_TRUE(prepared);
    // As the driver does: the prepared session when there is one.
    const auto& current = prepared && *prepared ? **prepared : *loaded;
    auto answer = runner.infer(current, *current.conversation, std::move(input), channel.emitter);
    EXPECT_TRUE(answer && *answer) << (answer ? "pass" : answer.error().full_message());
    if (answer && *answer) {
      auto applied = SessionManagerEffectHandler(sessions).apply_effects(current, (*answer)->effects, channel.emitter);
      EXPECT_TRUE(applied) << applied.error().full_message();
    }
    std::vector<turn_types::AgentEvent> events;
    while (auto event = channel.receiver.try_recv()) events.push_back(std::move(*event));
    return events;
  }

  session::Session session;
  std::shared_ptr<ScriptedProvider> wrapped = std::make_shared<ScriptedProvider>();
};

TEST_F(InferenceStepTest, TheReplyIsStoredAfterTheTurnContextWithItsNoteAndUsage) {
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("hi").with_id("msg_kick"), {}));
  mcp::Tool shell;
  shell.name = "developer__shell";

  // Under the session's id, as the driver runs a step.
  const auto events = session_context::with_session_id(session.id, [&] {
    return step({.tools = {shell}, .prompt_parts = {{"extra", "Be brief."}}, .moim_parts = {}});
  });

  const auto calls = wrapped->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].system.find("Be brief."), std::string::npos);
  ASSERT_EQ(calls[0].tools.size(), 1u);
  EXPECT_EQ(calls[0].session_id, session.id);
  ASSERT_EQ(calls[0].messages.size(), 1u);  // the context message merges into the kickoff
  EXPECT_NE(calls[0].messages[0].as_concat_text().find("<turn-context>"), std::string::npos);

  const auto stored = stored_messages(session.id);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[1].metadata.turn_context);
  EXPECT_FALSE(stored[1].metadata.user_visible);
  const Message& reply = stored[2];
  EXPECT_EQ(reply.as_concat_text(), "Hello");
  ASSERT_TRUE(reply.metadata.usage);
  EXPECT_EQ(reply.metadata.usage->total_tokens, 32);
  const auto* note = reply.metadata.operation_note("llm", "advertised_tools");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(*note, base::Json::parse(R"(["developer__shell"])"));
  ASSERT_TRUE(reply.metadata.inference);
  EXPECT_EQ(reply.metadata.inference->provider, "scripted");
  EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM usage_ledger WHERE session_id = '{}'", session.id)),
            std::vector<std::string>{"1"});

  // The streamed chunks came first, then the usage and its message record.
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<turn_types::UsageUpdate>(events[events.size() - 2]));
  EXPECT_TRUE(std::holds_alternative<turn_types::MessageUsageEvent>(events.back()));
  for (std::size_t i = 0; i + 2 < events.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<turn_types::MessageEvent>(events[i])) << i;
}

}  // namespace
}  // namespace nuvex::turn::machine
