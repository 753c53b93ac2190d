// Steered messages enter a state-machine turn only at its safe points:
// right after tool results, or once the model has given its final answer.

#include <gtest/gtest.h>

#include "core/turn/machine/entry_hook.hpp"
#include "core/turn/machine/steer_operation.hpp"
#include "hooks_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;

// Stands in for tool execution: answers the model's tool request, and while
// "the tool runs" the user steers two messages into the turn.
class SteeringToolOperation final : public NuvexOperation {
 public:
  explicit SteeringToolOperation(std::shared_ptr<agents::MessageQueue> queue) : queue_(std::move(queue)) {}
  std::string_view name() const override { return "fake_tool"; }
  Result run(const session::Session&, const Conversation& conversation, agent_engine::Emitter&) override {
    const auto& last = conversation.messages().back();
    if (last.role != conversation::Role::Assistant || !last.is_tool_call()) return NuvexOperationResult();
    queue_->push(Message::user().with_text("also check the docs"));
    queue_->push(Message::user().with_text("and the tests"));
    mcp::CallToolResult result;
    result.content.push_back(mcp::TextContent{"ok", std::nullopt, std::nullopt});
    return NuvexStepResult{.effects = {ConversationEffect::append(Message::user().with_tool_response(
                               *last.get_tool_request_ids().begin(), conversation::ToolResult(result)))},
                           .operation = {},
                           .done = false};
  }

 private:
  std::shared_ptr<agents::MessageQueue> queue_;
};

class SteerTest : public HooksOpsTest {
 protected:
  SteerTest() { prompt = scripted.add(HookEvent::UserPromptSubmit, Script("prompt")); }
  std::shared_ptr<SteerOperation> op() { return std::make_shared<SteerOperation>(queue, hook_rules()); }

  std::shared_ptr<agents::MessageQueue> queue = agent->steering_queue(session.id);
  std::shared_ptr<fakes::ScriptedHookRule> prompt;
};

TEST_F(SteerTest, MessagesSteeredWhileAToolRunsFollowItsResultsInQueueOrder) {
  mcp::CallToolRequestParams call;
  call.name = "dev__shell";
  call.arguments = Json::object();
  provider->replies = {ScriptedProvider::Reply{std::vector<MessageStreamItem>{provider_types::MessageStreamChunk(
                           Message::assistant().with_tool_request("c1", call), std::nullopt)}},
                       say("checked both")};
  add(Message::user().with_text("fix it"));

  // The entry hook before it, as in the assembled list: a steered message
  // becomes the turn's kickoff and is announced to the hooks once only.
  ASSERT_TRUE(run_turn(
      {std::make_shared<EntryHookOperation>(hook_rules()), op(), std::make_shared<SteeringToolOperation>(queue)}));

  EXPECT_EQ(payload_field(*prompt, "message"),
            (std::vector<std::string>{"fix it", "also check the docs", "and the tests"}));
  EXPECT_TRUE(queue->empty());
  const auto stored = stored_turn();
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_TRUE(stored[2].is_tool_response());
  EXPECT_EQ(stored[3].as_concat_text(), "also check the docs");
  EXPECT_EQ(stored[4].as_concat_text(), "and the tests");
  EXPECT_EQ(stored[5].as_concat_text(), "checked both");
  EXPECT_TRUE(stored[3].metadata.steer);

  // The model's second call read both, after the tool result.
  ASSERT_EQ(provider->calls().size(), 2u);
  std::string second;
  for (const auto calls = provider->calls(); const auto& m : calls[1].messages) second += m.as_concat_text() + "|";
  const auto docs = second.find("also check the docs");
  ASSERT_NE(docs, std::string::npos) << second;
  EXPECT_LT(docs, second.find("and the tests"));

  // Each steered message went out as an event with its stored id.
  std::vector<std::string> ids;
  for (const auto& event : drain())
    if (const auto* m = std::get_if<turn_types::MessageEvent>(&event); m && m->message.metadata.steer)
      ids.push_back(*m->message.id);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], *stored[3].id);
  EXPECT_EQ(ids[1], *stored[4].id);
}

TEST_F(SteerTest, AMessageQueuedBeforeTheReplyWaitsForTheFinalAnswerAndIsAnsweredInTheSameTurn) {
  provider->replies = {say("first answer"), say("about the steer")};
  add(Message::user().with_text("go"));
  agent->steer(session.id, Message::user().with_text("one more thing"));

  ASSERT_TRUE(run_turn({op()}));

  // The kickoff alone was no safe point: the first call saw no steer.
  ASSERT_EQ(provider->calls().size(), 2u);
  for (const auto calls = provider->calls(); const auto& m : calls[0].messages)
    EXPECT_EQ(m.as_concat_text().find("one more thing"), std::string::npos);
  EXPECT_EQ(texts_of(stored_turn()),
            (std::vector<std::string>{"go", "first answer", "one more thing", "about the steer"}));
  EXPECT_EQ(payload_field(*prompt, "message"), std::vector<std::string>{"one more thing"});
  EXPECT_FALSE(prompt->payloads()[0].contains("working_dir"));
}

TEST_F(SteerTest, NoSafePointOrAnEmptyQueuePassesWithoutHooks) {
  auto steer = op();
  mcp::CallToolRequestParams call;
  call.name = "dev__shell";
  call.arguments = Json::object();
  const std::vector<std::vector<Message>> unsafe = {
      {Message::user().with_text("go")},
      {Message::user().with_text("go"), Message::assistant().with_tool_request("c1", call)},
  };
  queue->push(Message::user().with_text("wait"));
  for (const auto& messages : unsafe) {
    auto answer = steer->run(session, Conversation(messages), channel.emitter);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(*answer);
  }
  EXPECT_FALSE(queue->empty());
  queue->clear();
  auto empty = steer->run(session, Conversation({Message::user().with_text("go"), Message::assistant().with_text("x")}),
                          channel.emitter);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(prompt->payloads().empty());
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace nuvex::turn::machine
