// The operations that decide how a turn ends on their own: the turn limit
// and exit-on-error, and the order the catalogue puts operations in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "core/turn/machine/catalogue.hpp"
#include "core/turn/machine/exit_on_error.hpp"
#include "core/turn/machine/max_turns.hpp"
#include "core/turn/subagent_handler.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;

Message user(std::string text) { return Message::user().with_text(std::move(text)); }
// A reply of the model, as the inference step records it.
Message assistant(std::string text) {
  return Message::assistant()
      .with_text(std::move(text))
      .with_inference_if_assistant(
          {.provider = "scripted", .requested_model = "m", .resolved_model = {}, .provider_session_id = {}});
}
// An assistant message an operation wrote itself, shown to the user only.
Message answered_by_operation(std::string text) {
  Message message = Message::assistant().with_text(std::move(text));
  message.metadata = conversation::MessageMetadata::user_only();
  return message;
}
Message tool_result(std::string id) {
  return Message::user().with_tool_response(std::move(id), conversation::ToolResult(mcp::CallToolResult{}));
}

// A kickoff, then `turns` model answers each followed by a tool result.
conversation::Conversation turn_of(std::size_t turns) {
  std::vector<Message> messages = {assistant("earlier"), user("go")};
  for (std::size_t i = 0; i < turns; ++i) {
    messages.push_back(assistant("step " + std::to_string(i)));
    if (i + 1 < turns) messages.push_back(tool_result("call_" + std::to_string(i)));
  }
  return conversation::Conversation(std::move(messages));
}

class TurnEndTest : public ::testing::Test {
 protected:
  std::vector<turn_types::AgentEvent> drain() {
    std::vector<turn_types::AgentEvent> out;
    while (auto event = channel.receiver.try_recv()) out.push_back(std::move(*event));
    return out;
  }

  base::CancellationToken token;
  agent_engine::EventChannel channel = agent_engine::make_event_channel(token);
  session::Session session;
};

TEST_F(TurnEndTest, TurnsUsedCountRunsOfModelAnswers) {
  const std::vector<Message> run = {user("go"), assistant("a"), assistant("b"), assistant("c")};
  EXPECT_EQ(turns_used(run), 1u);
  const std::vector<Message> split = {user("go"),     assistant("a"), tool_result("x"),
                                      assistant("b"), user("more"),   assistant("c")};
  EXPECT_EQ(turns_used(split), 3u);
  EXPECT_EQ(turns_used({}), 0u);
  // A command's answer before the model's first call is no turn, and a
  // question after a reply does not start another one.
  const std::vector<Message> commanded = {user("/grind polish"), answered_by_operation("grinding"), user("polish"),
                                          assistant("a"),        answered_by_operation("may I?"),   assistant("b")};
  EXPECT_EQ(turns_used(commanded), 1u);
  const std::vector<Message> no_model = {user("!ls"), answered_by_operation("running")};
  EXPECT_EQ(turns_used(no_model), 0u);
}

TEST_F(TurnEndTest, TheTurnBudgetFromHalfTheLimit) {
  struct Case {
    std::uint32_t limit;
    std::size_t used;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {10, 4, {}}, {10, 5, {"<turn-budget>5/10 used</turn-budget>"}}, {10, 9, {"<turn-budget>9/10 used</turn-budget>"}},
      {0, 3, {}},  {1, 1, {"<turn-budget>1/1 used</turn-budget>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.used) + " of " + std::to_string(c.limit));
    MaxTurnsOperation op(c.limit);
    auto parts = op.moim_parts(session, turn_of(c.used));
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(*parts, c.parts);
  }
}

TEST_F(TurnEndTest, AtTheLimitTheTurnEndsWithTheLimitMessageSentOnce) {
  MaxTurnsOperation op(10);
  auto below = op.run(session, turn_of(9), channel.emitter);
  ASSERT_TRUE(below);
  EXPECT_FALSE(*below);
  EXPECT_TRUE(drain().empty());

  for (const std::uint32_t limit : {10u, 0u}) {
    SCOPED_TRACE(limit);
    MaxTurnsOperation at(limit);
    auto answer = at.run(session, turn_of(limit), channel.emitter);
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE((*answer)->done);
    ASSERT_EQ((*answer)->effects.size(), 1u);
    const auto* change = std::get_if<agent_engine::ConversationEffect>(&(*answer)->effects[0].value);
    ASSERT_NE(change, nullptr);
    const auto* append = std::get_if<agent_engine::ConversationEffect::Append>(&change->value);
    ASSERT_NE(append, nullptr);
    EXPECT_EQ(append->message.as_concat_text(), turn::MAX_TURNS_NOTICE);
    EXPECT_TRUE(append->message.metadata.user_visible && append->message.metadata.agent_visible);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& sent = std::get<turn_types::MessageEvent>(events[0]).message;
    ASSERT_TRUE(sent.id);
    EXPECT_EQ(sent.id, append->message.id);
  }
}

TEST_F(TurnEndTest, NoKickoffIsAnError) {
  const conversation::Conversation none({assistant("hello")});
  MaxTurnsOperation op(10);
  auto ran = op.run(session, none, channel.emitter);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "state machine conversation has no kickoff message");
  auto parts = op.moim_parts(session, none);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message(), "state machine conversation has no kickoff message");
}

TEST_F(TurnEndTest, ExitOnErrorEndsTheTurnOnlyWhenTheLastMessageIsAnError) {
  const auto failed = Message::assistant().with_error("the provider is down");
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"an error last", {user("go"), failed}, true},
      {"an error before the kickoff only", {failed, user("go")}, false},
      {"an error earlier in the turn", {user("go"), failed, assistant("recovered")}, false},
      {"empty", {}, false},
  };
  ExitOnErrorOperation op;
  EXPECT_EQ(op.name(), "exit_on_error");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = op.run(session, conversation::Conversation(c.messages), channel.emitter);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->has_value(), c.ends);
    if (c.ends) {
      EXPECT_TRUE((*answer)->done);
      EXPECT_TRUE((*answer)->effects.empty());
    }
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(TurnEndTest, NotesAreKeptPerOperation) {
  MaxTurnsOperation max_turns(10);
  ExitOnErrorOperation exit_on_error;
  Message message = assistant("x");
  max_turns.set_message_meta(message, "k", base::Json(1));
  EXPECT_EQ(max_turns.message_meta(message, "k"), base::Json(1));
  EXPECT_FALSE(exit_on_error.message_meta(message, "k"));
}

// An operation that only has a name.
class Named : public NuvexOperation {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  Result run(const session::Session&, const conversation::Conversation&, agent_engine::Emitter&) override {
    return NuvexOperationResult();
  }

 private:
  std::string name_;
};

TEST(Catalogue, StepsFollowTheListWhateverOrderTheyAreBuiltIn) {
  std::vector<std::shared_ptr<NuvexOperation>> ops = {
      std::make_shared<ExitOnErrorOperation>(), std::make_shared<Named>("unknown_tool"),
      std::make_shared<MaxTurnsOperation>(5), std::make_shared<Named>("tool_approval"),
      std::make_shared<Named>("tool_execution")};
  auto runner = std::make_shared<NuvexInferenceRunner>(nullptr, provider_types::ModelConfig("m"));
  auto steps = catalogue_steps(ops, runner);
  ASSERT_TRUE(steps) << steps.error().message();
  std::vector<std::string> names;
  for (const auto& step : *steps) names.emplace_back(step.as_operation().name());
  EXPECT_EQ(names, (std::vector<std::string>{"max_turns", "tool_approval", "tool_execution", "unknown_tool",
                                             "exit_on_error", "llm"}));
  EXPECT_TRUE(steps->back().is_inference());

  auto twice =
      catalogue_steps({std::make_shared<MaxTurnsOperation>(1), std::make_shared<MaxTurnsOperation>(2)}, runner);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "operation 'max_turns' is listed twice");
  auto stranger = catalogue_steps({std::make_shared<Named>("status")}, runner);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "operation 'status' is not in the catalogue");
}

}  // namespace
}  // namespace nuvex::turn::machine
