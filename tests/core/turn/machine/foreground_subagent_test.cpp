// Foreground subagents announced by a tool response: run beside the turn,
// their results handed to the model one per step, a cancelled turn joined.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/agents/final_output_tool.hpp"
#include "core/turn/machine/foreground_subagent.hpp"
#include "core/turn/subagent_execution_tool.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "hooks_ops_fixture.hpp"

namespace nuvex::turn::machine {
namespace {

using namespace testing_support;

mcp::CallToolRequestParams delegate_call() {
  mcp::CallToolRequestParams call;
  call.name = "summon__delegate";
  call.arguments = Json::object();
  return call;
}

mcp::CallToolResult text_result(std::string text, bool is_error = false) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  result.is_error = is_error;
  return result;
}

// The delegate's answer: successful, announcing `sub` unless told otherwise.
Message announcement(const std::string& call_id, const std::string& sub, bool is_error = false, bool flag = true) {
  Message m = Message::user();
  Json meta = {{"subagent_session_id", sub}};
  if (flag) meta["foreground_subagent"] = true;
  m.add_tool_response_with_metadata(call_id, conversation::ToolResult(text_result("started", is_error)), meta);
  return m;
}

// Outcomes by subagent id; a gated id waits until the test opens its gate
// or the turn is cancelled.
class ScriptedRuns {
 public:
  std::map<std::string, SubagentOutcome> outcomes;

  std::shared_future<void> gate(const std::string& id) {
    std::lock_guard lock(mu_);
    return gates_[id].get_future().share();
  }
  void open(const std::string& id) {
    std::lock_guard lock(mu_);
    gates_[id].set_value();
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

  ForegroundSubagentOperation::Runner runner(std::map<std::string, std::shared_future<void>> gated = {}) {
    return [this, gated](session::Session sub, base::CancellationToken token) -> SubagentOutcome {
      {
        std::lock_guard lock(mu_);
        started_.push_back(sub.id);
      }
      if (auto it = gated.find(sub.id); it != gated.end())
        while (it->second.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
          if (token.is_cancelled()) {
            finished_after_cancel = true;
            return std::unexpected(std::string("cancelled"));
          }
      return outcomes.at(sub.id);
    };
  }

  std::atomic<bool> finished_after_cancel = false;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::promise<void>> gates_;
  std::vector<std::string> started_;
};

class ForegroundSubagentTest : public HooksOpsTest {
 protected:
  // A subagent session linked to `parent` (none: linked to nobody).
  std::string subagent(std::optional<std::string> parent, Json recipe = nullptr) {
    auto created =
        sessions->create_session(work.path(), "sub", session::SessionType::SubAgent, conversation::NuvexMode::Auto, {});
    EXPECT_TRUE(created);
    std::optional<Json> stored_recipe;
    if (!recipe.is_null()) stored_recipe = std::move(recipe);
    EXPECT_TRUE(sessions->update(created->id).parent_session_id(parent).recipe(std::move(stored_recipe)).apply({}));
    return created->id;
  }

  std::shared_ptr<ForegroundSubagentOperation> op(ForegroundSubagentOperation::Runner runner = nullptr) {
    return std::make_shared<ForegroundSubagentOperation>(sessions, std::nullopt, token, std::move(runner));
  }

  // The turn so far: the prompt, the delegate calls and their answers.
  void delegated(const std::vector<std::string>& subs) {
    add(Message::user().with_text("delegate"));
    Message calls = Message::assistant();
    Message answers = Message::user();
    for (std::size_t i = 0; i < subs.size(); ++i) {
      calls = std::move(calls).with_tool_request("c" + std::to_string(i), delegate_call());
      answers.add_tool_response_with_metadata("c" + std::to_string(i), conversation::ToolResult(text_result("started")),
                                              Json{{"foreground_subagent", true}, {"subagent_session_id", subs[i]}});
    }
    add(calls);
    add(answers);
  }

  ScriptedRuns runs;
};

TEST_F(ForegroundSubagentTest, OneDelegateRunsAndItsOutputReachesOnlyTheModel) {
  const auto sub = subagent(session.id, Json{{"prompt", "  look   at\nthe logs "}});
  runs.outcomes[sub] = "found the bug";
  delegated({sub});
  provider->replies = {say("thanks")};

  ASSERT_TRUE(run_turn({op(runs.runner())}));

  const auto shown = message_texts(drain());
  const auto running = std::ranges::find(shown, "Running subagent " + sub + " (look at the logs)");
  const auto completed = std::ranges::find(shown, "Subagent " + sub + " completed");
  ASSERT_NE(running, shown.end());
  ASSERT_NE(completed, shown.end());
  EXPECT_LT(running, completed);

  const auto stored = stored_turn();
  ASSERT_EQ(stored.size(), 5u);
  const Message& result = stored[3];
  EXPECT_EQ(result.as_concat_text(), "Subagent " + sub + " completed: found the bug");
  EXPECT_FALSE(result.metadata.user_visible);
  EXPECT_TRUE(result.metadata.agent_visible);
  ASSERT_NE(result.metadata.operation_note("foreground_subagent", "delivered"), nullptr);
  EXPECT_EQ(*result.metadata.operation_note("foreground_subagent", "delivered"), sub);
  EXPECT_EQ(stored[4].as_concat_text(), "thanks");
  // Notices are shown, not stored.
  for (const auto& m : stored) EXPECT_EQ(shown_text(m).find("Running subagent"), std::string::npos);
  ASSERT_EQ(provider->calls().size(), 1u);
  std::string request;
  for (const auto calls = provider->calls(); const auto& m : calls[0].messages) request += m.as_concat_text();
  EXPECT_NE(request.find("completed: found the bug"), std::string::npos);
  EXPECT_EQ(runs.started(), std::vector<std::string>{sub});
}

TEST_F(ForegroundSubagentTest, TwoDelegatesStartTogetherAndDeliverInCompletionOrderOnePerStep) {
  const auto slow = subagent(session.id);
  const auto fast = subagent(session.id);
  runs.outcomes[slow] = "plain words";
  runs.outcomes[fast] = R"({"summary":"short form","detail":1})";
  delegated({slow, fast});
  provider->replies = {say("both done")};

  auto gate = runs.gate(slow);
  std::thread turn([&, runner = runs.runner({{slow, gate}})] { EXPECT_TRUE(run_turn({op(runner)})); });
  // The slow one finishes only once the fast one's result was shown.
  std::vector<AgentEvent> events;
  const std::string fast_notice = "Subagent " + fast + " completed\n\nshort form";
  auto seen = [&] { return std::ranges::count(message_texts(events), fast_notice) > 0; };
  while (!seen()) {
    auto event = channel.receiver.recv({}, base::deadline_after(std::chrono::seconds(20)));
    ASSERT_TRUE(event) << "no completion notice";
    events.push_back(std::move(*event));
  }
  runs.open(slow);
  turn.join();
  for (auto& e : drain()) events.push_back(std::move(e));

  const auto shown = message_texts(events);
  const auto first_running = std::ranges::find(shown, "Running subagent " + slow);
  const auto second_running = std::ranges::find(shown, "Running subagent " + fast);
  const auto fast_done = std::ranges::find(shown, fast_notice);
  ASSERT_NE(first_running, shown.end());
  ASSERT_NE(second_running, shown.end());
  EXPECT_LT(first_running, second_running);
  EXPECT_LT(second_running, fast_done);
  // Only the slow one was left pending in its step.
  EXPECT_NE(std::ranges::find(shown, "Subagent " + slow + " completed"), shown.end());

  const auto stored = stored_turn();
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[3].as_concat_text(), "Subagent " + fast + " completed: " + runs.outcomes[fast].value());
  EXPECT_EQ(stored[4].as_concat_text(), "Subagent " + slow + " completed: plain words");
  EXPECT_EQ(stored[5].as_concat_text(), "both done");
  // Each subagent ran once, though it was pending in two steps.
  EXPECT_EQ(runs.started().size(), 2u);
}

TEST_F(ForegroundSubagentTest, SettledAtOnceWithoutARun) {
  const auto finished = subagent(session.id);
  ASSERT_TRUE(sessions->add_message(finished,
                                    Message::assistant().with_tool_request("f1",
                                                                           [] {
                                                                             mcp::CallToolRequestParams call;
                                                                             call.name = std::string(
                                                                                 agents::FINAL_OUTPUT_TOOL_NAME);
                                                                             call.arguments = Json{{"answer", 42}};
                                                                             return call;
                                                                           }()),
                                    {}));
  ASSERT_TRUE(sessions->add_message(
      finished,
      Message::user().with_tool_response(
          "f1", conversation::ToolResult(text_result(std::string(agents::FINAL_OUTPUT_CONTINUATION_MESSAGE)))),
      {}));
  const auto foreign = subagent(std::string("someone-else"));
  const auto unlinked = subagent(std::nullopt);

  struct Case {
    std::string sub;
    std::string shown;
    std::string given;
  };
  const std::vector<Case> cases = {
      {finished, "Subagent " + finished + " completed", "Subagent " + finished + R"( completed: {"answer":42})"},
      {foreign, "Subagent " + foreign + " failed: it does not belong to this session",
       "Subagent " + foreign + " failed: it does not belong to this session"},
      {unlinked, "Subagent " + unlinked + " failed: it does not belong to this session",
       "Subagent " + unlinked + " failed: it does not belong to this session"},
  };
  auto fg = op(runs.runner());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const Conversation conversation({Message::user().with_text("go"),
                                     Message::assistant().with_tool_request("c1", delegate_call()),
                                     announcement("c1", c.sub)});
    auto answer = fg->run(session, conversation, channel.emitter);
    ASSERT_TRUE(answer && *answer) << (answer ? "pass" : answer.error().message());
    EXPECT_FALSE((*answer)->done);
    const auto added = appended(**answer);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].as_concat_text(), c.given);
    EXPECT_EQ(message_texts(drain()), std::vector<std::string>{c.shown});
  }

  // A session that cannot be read: the store's error is the failure.
  const Conversation missing({Message::user().with_text("go"),
                              Message::assistant().with_tool_request("c1", delegate_call()),
                              announcement("c1", "no-such-session")});
  auto answer = fg->run(session, missing, channel.emitter);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(appended(**answer)[0].as_concat_text().starts_with("Subagent no-such-session failed: "));
  drain();
  EXPECT_TRUE(runs.started().empty());

  // Once the token has fired an immediate result ends the turn unrecorded.
  token.cancel();
  const Conversation done({Message::user().with_text("go"),
                           Message::assistant().with_tool_request("c1", delegate_call()),
                           announcement("c1", finished)});
  auto cancelled = fg->run(session, done, channel.emitter);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_TRUE((*cancelled)->done);
  EXPECT_TRUE((*cancelled)->effects.empty());
}

TEST_F(ForegroundSubagentTest, AFailedRunShowsItsFirstLineAndGivesTheModelAllOfIt) {
  const auto sub = subagent(session.id);
  runs.outcomes[sub] = std::unexpected(std::string("provider refused\ncaused by: quota"));
  auto answer =
      op(runs.runner())
          ->run(session,
                Conversation({Message::user().with_text("go"),
                              Message::assistant().with_tool_request("c1", delegate_call()), announcement("c1", sub)}),
                channel.emitter);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(appended(**answer)[0].as_concat_text(), "Subagent " + sub + " failed: provider refused\ncaused by: quota");
  EXPECT_EQ(message_texts(drain()),
            (std::vector<std::string>{"Running subagent " + sub, "Subagent " + sub + " failed: provider refused"}));

  // The classic runner rebuilding a session that lacks what the delegate
  // stores fails, and the failure is delivered rather than the step failing.
  const auto bare = subagent(session.id);
  auto real =
      op()->run(session,
                Conversation({Message::user().with_text("go"),
                              Message::assistant().with_tool_request("c1", delegate_call()), announcement("c1", bare)}),
                channel.emitter);
  ASSERT_TRUE(real && *real) << (real ? "pass" : real.error().message());
  EXPECT_EQ(appended(**real)[0].as_concat_text(),
            "Subagent " + bare + " failed: Subagent " + bare + " has no saved recipe");
}

TEST_F(ForegroundSubagentTest, NothingToRunPasses) {
  const auto sub = subagent(session.id);
  runs.outcomes[sub] = "x";
  Message delivered = Message::user().with_text("Subagent done");
  delivered.metadata.user_visible = false;
  delivered.metadata.set_operation_note("foreground_subagent", "delivered", sub);
  const Message kickoff = Message::user().with_text("go");
  const Message call = Message::assistant().with_tool_request("c1", delegate_call());
  const Message unanswered =
      Message::assistant().with_tool_request("c1", delegate_call()).with_tool_request("c2", delegate_call());

  struct Case {
    const char* name;
    std::vector<Message> messages;
  };
  const std::vector<Case> cases = {
      {"a response flagged as an error", {kickoff, call, announcement("c1", sub, true)}},
      {"no foreground flag", {kickoff, call, announcement("c1", sub, false, false)}},
      {"another request still unanswered", {kickoff, unanswered, announcement("c1", sub)}},
      {"already delivered", {kickoff, call, announcement("c1", sub), delivered}},
  };
  auto fg = op(runs.runner());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = fg->run(session, Conversation(c.messages), channel.emitter);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(*answer);
  }
  // A subagent runs no foreground subagents of its own.
  session::Session as_sub = session;
  as_sub.session_type = session::SessionType::SubAgent;
  auto answer = fg->run(as_sub, Conversation({kickoff, call, announcement("c1", sub)}), channel.emitter);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(runs.started().empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ForegroundSubagentTest, ACancelledTurnJoinsItsRunsAndRecordsThemCancelled) {
  const auto sub = subagent(session.id);
  runs.outcomes[sub] = "never";
  delegated({sub});
  auto gate = runs.gate(sub);
  auto fg = op(runs.runner({{sub, gate}}));

  std::optional<base::Result<NuvexOperationResult>> answer;
  std::thread step([&] { answer = fg->run(session, conversation(), channel.emitter); });
  auto running = channel.receiver.recv({}, base::deadline_after(std::chrono::seconds(20)));
  ASSERT_TRUE(running);
  token.cancel();
  step.join();

  // The run was waited for before the step answered.
  EXPECT_TRUE(runs.finished_after_cancel);
  ASSERT_TRUE(answer && *answer && **answer);
  EXPECT_TRUE((**answer)->done);
  EXPECT_TRUE((**answer)->effects.empty());

  turn::cancel_foreground_subagents(*agent, session.id);
  const auto stored = stored_turn();
  const Message& note = stored.back();
  EXPECT_EQ(note.as_concat_text(), "Subagent " + sub + " was cancelled before it finished and will not run again.");
  EXPECT_FALSE(note.metadata.user_visible);
  ASSERT_NE(note.metadata.operation_note("foreground_subagent", "cancelled"), nullptr);
  EXPECT_EQ(*note.metadata.operation_note("foreground_subagent", "cancelled"), Json::array({sub}));
  EXPECT_FALSE(ops_foreground_subagent::subagent_cancelled_message(stored));
  runs.open(sub);
}

TEST_F(ForegroundSubagentTest, ARunLeftBehindWhenTheTurnEndsIsStoppedWithTheOperation) {
  const auto slow = subagent(session.id);
  const auto fast = subagent(session.id);
  runs.outcomes[slow] = "never";
  runs.outcomes[fast] = "quick";
  delegated({slow, fast});
  auto gate = runs.gate(slow);
  {
    auto fg = op(runs.runner({{slow, gate}}));
    auto answer = fg->run(session, conversation(), channel.emitter);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(appended(**answer)[0].as_concat_text(), "Subagent " + fast + " completed: quick");
    EXPECT_FALSE(runs.finished_after_cancel);
    // The turn ends here (another operation ended it, say): the machine,
    // and the operation with it, goes.
  }
  EXPECT_TRUE(runs.finished_after_cancel);
  EXPECT_FALSE(token.is_cancelled());
  runs.open(slow);
}

TEST_F(ForegroundSubagentTest, ReadableOutputAndTheRunningNotice) {
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {R"({"summary":"s","x":1})", "s"},
      {R"({"summary":3})", R"({"summary":3})"},
      {R"(["summary"])", R"(["summary"])"},
      {"not json", "not json"},
  };
  for (const auto& [text, readable] : outputs) EXPECT_EQ(ops_foreground_subagent::readable_output(text), readable);

  session::Session sub;
  EXPECT_EQ(ops_foreground_subagent::running_notice_text("s1", sub), "Running subagent s1");
  sub.recipe = Json{{"prompt", std::string(200, 'a')}};
  EXPECT_EQ(ops_foreground_subagent::running_notice_text("s1", sub),
            "Running subagent s1 (" + std::string(157, 'a') + "...)");
  sub.recipe = Json{{"instructions", "only"}};
  EXPECT_EQ(ops_foreground_subagent::running_notice_text("s1", sub), "Running subagent s1");
}

}  // namespace
}  // namespace nuvex::turn::machine
