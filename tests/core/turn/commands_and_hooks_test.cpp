// Slash commands and stop hooks as a whole turn meets them, through
// Agent::reply with a scripted provider.

#include <algorithm>
#include <string>
#include <vector>

#include "core/context_management/test_messages.hpp"
#include "core/hooks/hook_manager.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_hooks.hpp"
#include "loop_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using fakes::ScriptedHookRule;
using turn_types::ConversationReplaced;
using turn_types::MessageEvent;

bool any_text_is(const std::vector<Message>& messages, const std::string& text) {
  return std::ranges::any_of(messages, [&](const Message& m) { return m.as_concat_text() == text; });
}

TEST_F(LoopTest, AGoalCommandStartsATurnTowardTheGoal) {
  script({{text_chunk("a1", "on it")}});
  const auto items = run("/goal ship it");
  ASSERT_GE(items.size(), 3u);
  for (const auto& item : items) ASSERT_TRUE(item) << item.error().message();
  // The user's command and the command's reply come first.
  const auto& first = std::get<MessageEvent>(*items[0]).message;
  EXPECT_EQ(first.as_concat_text(), "/goal ship it");
  EXPECT_EQ(std::get<MessageEvent>(*items[1]).message.role, conversation::Role::Assistant);
  // The answer, then the one reminder of the goal and the answer to it.
  EXPECT_EQ(std::ranges::count(message_texts(items), "on it"), 2);

  // The model is told to start on the goal; the command itself is the user's only.
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& sent = calls[0].messages;
  EXPECT_TRUE(std::ranges::any_of(sent, [](const Message& m) {
    return m.as_concat_text().find("Start working toward this goal now:\n\n**Goal:** ship it") != std::string::npos;
  }));
  EXPECT_FALSE(any_text_is(sent, "/goal ship it"));
  const auto stored = stored_messages();
  ASSERT_GE(stored.size(), 4u);
  EXPECT_EQ(stored[0].as_concat_text(), "/goal ship it");
  EXPECT_FALSE(stored[0].metadata.agent_visible);
  EXPECT_FALSE(stored[1].metadata.agent_visible);
  EXPECT_EQ(stored[2].as_concat_text(), "Start working toward this goal now:\n\n**Goal:** ship it");
  EXPECT_FALSE(stored[2].metadata.user_visible);
}

TEST_F(LoopTest, ClearReplacesTheConversationWithoutCallingTheModel) {
  script({{text_chunk("a1", "hello")}});
  run("hi");
  const std::size_t calls = provider->calls().size();

  const auto items = run("/clear");
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(std::get<MessageEvent>(*items[0]).message.as_concat_text(), "/clear");
  EXPECT_TRUE(std::get<MessageEvent>(*items[1]).message.id.has_value());
  const auto& replaced = std::get<ConversationReplaced>(*items[2]).conversation.messages();
  EXPECT_FALSE(any_text_is(replaced, "hi"));
  EXPECT_FALSE(any_text_is(replaced, "hello"));
  EXPECT_EQ(provider->calls().size(), calls);
  // What the consumer was given is what is stored.
  EXPECT_EQ(stored_messages(true).size(), replaced.size());
}

TEST_F(LoopTest, AStopHookThatKeepsBlockingIsOverriddenAfterTheCap) {
  testing::ScopedEnv cap("NUVEX_STOP_HOOK_BLOCK_CAP", "2");
  fakes::ScriptedHooks hooks;
  auto guard = hooks.add(hooks::HookEvent::Stop, ScriptedHookRule::Script("guard").denying("Run the tests."));
  agent->set_hook_manager(std::make_shared<const hooks::HookManager>(hooks.manager()));
  script({{text_chunk("a1", "done")}});
  auto config = turn_config();
  config.max_turns = 1;  // the calls after a block are not counted
  const auto items = run("work", config);
  for (const auto& item : items) ASSERT_TRUE(item) << item.error().message();

  EXPECT_EQ(provider->calls().size(), 3u);
  const auto texts = message_texts(items);
  EXPECT_EQ(std::ranges::count(texts, "Stop hook `guard` blocked ending this turn."), 2);
  EXPECT_EQ(texts.back(),
            "Stop hook `guard` blocked the turn from ending more than 2 consecutive times — overriding and ending turn "
            "to avoid an infinite loop. Set NUVEX_STOP_HOOK_BLOCK_CAP to raise this limit.");
  ASSERT_EQ(guard->payloads().size(), 3u);
  EXPECT_EQ(guard->payloads()[0]["last_assistant_message"], "done");

  // The model saw the denial; the user keeps the warning, not the notices.
  const std::string denial =
      "Stop hook `guard` blocked ending this turn:\n\nRun the tests.\n\nAddress this policy hook denial before trying "
      "to stop again.";
  // (Merged there with the user messages next to it.)
  EXPECT_TRUE(std::ranges::any_of(provider->calls()[1].messages, [&](const Message& m) {
    return m.as_concat_text().find(denial) != std::string::npos;
  }));
  const auto stored = stored_messages();
  EXPECT_EQ(std::ranges::count_if(stored, [&](const Message& m) { return m.as_concat_text() == denial; }), 2);
  EXPECT_EQ(text_of(stored.back()), texts.back());
  EXPECT_FALSE(stored.back().metadata.agent_visible);
  EXPECT_FALSE(any_text_is(stored, "Stop hook `guard` blocked ending this turn."));
}

TEST_F(LoopTest, OldToolPairsAreSummarisedInTheStoreAndHiddenFromLaterTurns) {
  testing::ScopedEnv summarise("NUVEX_TOOL_PAIR_SUMMARIZATION", "true");
  testing::ScopedEnv cutoff("NUVEX_TOOL_CALL_CUTOFF", "0");
  // Eleven pairs of earlier turns: one past the margin, so a batch of ten is due.
  ASSERT_TRUE(sessions->add_message(session.id, Message::user().with_text("start"), {}));
  for (int i = 0; i < 11; ++i) {
    const std::string id = "p" + std::to_string(i);
    ASSERT_TRUE(sessions->add_message(
        session.id,
        Message::assistant().with_tool_request(id, context_management::fixtures::call("read")).with_id("q" + id), {}));
    ASSERT_TRUE(sessions->add_message(
        session.id,
        Message::user().with_tool_response(id, context_management::fixtures::text_result("out")).with_id("r" + id),
        {}));
  }
  script({{text_chunk("a1", "done")}});
  for (const auto& item : run("go")) ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(provider->calls().size(), 11u);  // the turn's call and ten summaries

  std::size_t hidden = 0, summaries = 0;
  for (const auto& m : stored_messages()) {
    const bool paired = !m.get_tool_request_ids().empty() || !m.get_tool_response_ids().empty();
    if (paired && !m.metadata.agent_visible) ++hidden;
    if (paired && m.metadata.agent_visible) {
      EXPECT_TRUE(m.id == "qp10" || m.id == "rp10") << *m.id;
    }
    if (!paired && !m.metadata.user_visible) ++summaries;
  }
  EXPECT_EQ(hidden, 20u);
  EXPECT_EQ(summaries, 10u);

  // The next turn sends the summaries in place of the pairs.
  run("again");
  std::size_t requests = 0;
  const auto calls = provider->calls();
  for (const auto& m : calls.back().messages) requests += m.get_tool_request_ids().size();
  EXPECT_EQ(requests, 1u);
}

}  // namespace
}  // namespace nuvex::turn::testing_support
