// The turn stream over scripted runs and a real confirmation state: the
// questions a run asks are registered before they are seen, the turn waits
// for every answer, runs again, and ends the two normal ways or by
// cancellation.

#include "core/turn/machine/machine_turn_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using conversation::Permission;
using turn_types::AgentEventStream;
using turn_types::MessageEvent;
using TurnItem = base::Result<turn_types::AgentEvent>;

Message asking(const std::vector<std::string>& ids) {
  Message message = Message::assistant().with_text("May I?");
  for (const auto& id : ids)
    message = std::move(message).with_content(
        conversation::ActionRequired{conversation::ToolConfirmationAction{id, "developer__shell", {}, std::nullopt}});
  return message;
}

AgentEventStream run_of(std::vector<Message> messages, std::optional<std::string> error = std::nullopt) {
  std::vector<TurnItem> items;
  for (auto& m : messages) items.emplace_back(MessageEvent{std::move(m)});
  if (error) items.emplace_back(std::unexpected(base::Error(*error)));
  return AgentEventStream::from_vector(std::move(items));
}

std::string text_of(const TurnItem& item) {
  if (!item) return "error: " + item.error().message();
  return std::get<MessageEvent>(*item).message.as_concat_text();
}

class TurnStreamTest : public ::testing::Test {
 protected:
  agents::ActiveTurnGuard take_turn() {
    auto guard = state->try_start_turn();
    if (!guard) throw std::runtime_error(guard.error().message());
    return std::move(*guard);
  }

  // Each call to the starter hands out the next scripted run.
  RunStarter starter() {
    return [this]() -> base::Result<AgentEventStream> {
      const std::size_t n = started++;
      if (n >= runs.size()) return base::fail("no run scripted");
      return std::move(runs[n]);
    };
  }

  std::shared_ptr<agents::SessionToolConfirmationState> state =
      std::make_shared<agents::SessionToolConfirmationState>();
  std::vector<AgentEventStream> runs;
  std::atomic<std::size_t> started{0};
  base::CancellationToken token;
};

TEST_F(TurnStreamTest, ARunWithoutQuestionsEndsTheTurnAndClearsOldOnes) {
  state->register_request("stale");
  runs.push_back(run_of({Message::assistant().with_text("done")}));
  auto stream = turn_stream(starter(), state, token, take_turn(), run_of({Message::assistant().with_text("hi")}));
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "hi");
  EXPECT_FALSE(stream.next());
  EXPECT_FALSE(state->contains_request("stale"));
  EXPECT_EQ(started, 0u);
  // The slot is free again once the stream has ended.
  EXPECT_TRUE(state->try_start_turn().has_value());
}

TEST_F(TurnStreamTest, TwoQuestionsWaitForBothAnswersThenRunAgain) {
  runs.push_back(run_of({Message::assistant().with_text("ran both")}));
  auto stream = turn_stream(starter(), state, token, take_turn(), run_of({asking({"a", "b"})}));
  auto question = stream.next();
  ASSERT_TRUE(question && *question);
  // Registered by the time the consumer sees the question.
  EXPECT_TRUE(state->contains_request("a"));
  EXPECT_TRUE(state->contains_request("b"));
  // A second turn cannot start while this one waits.
  EXPECT_FALSE(state->try_start_turn().has_value());

  ASSERT_TRUE(state->record_answer("a", agents::ConfirmationAnswer::decided(Permission::AllowOnce)));
  auto next = std::async(std::launch::async, [&] { return stream.next(); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(started, 0u);

  ASSERT_TRUE(state->record_answer("b", agents::ConfirmationAnswer::decided(Permission::DenyOnce)));
  auto after = next.get();
  ASSERT_TRUE(after);
  EXPECT_EQ(text_of(*after), "ran both");
  EXPECT_EQ(started, 1u);
  EXPECT_FALSE(stream.next());
  // The second run asked nothing: the answered questions are gone.
  EXPECT_FALSE(state->contains_request("a"));
}

TEST_F(TurnStreamTest, AnswersThatWentStraightToAWaiterEndTheTurnWithoutARun) {
  auto stream = turn_stream(starter(), state, token, take_turn(), run_of({asking({"a"})}));
  ASSERT_TRUE(stream.next());
  ASSERT_TRUE(state->record_answer("a", agents::ConfirmationAnswer::delivered()));
  EXPECT_FALSE(stream.next());
  EXPECT_EQ(started, 0u);
  EXPECT_FALSE(state->contains_request("a"));
}

TEST_F(TurnStreamTest, CancellingTheWaitYieldsOneErrorAndKeepsTheQuestions) {
  auto stream = turn_stream(starter(), state, token, take_turn(), run_of({asking({"a"})}));
  ASSERT_TRUE(stream.next());
  auto next = std::async(std::launch::async, [&] { return stream.next(); });
  token.cancel();
  auto item = next.get();
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().message(), "state-machine turn cancelled");
  EXPECT_NE(item->error().find<base::Cancelled>(), nullptr);
  EXPECT_FALSE(stream.next());
  EXPECT_TRUE(state->contains_request("a"));
  EXPECT_TRUE(state->try_start_turn().has_value());
}

TEST_F(TurnStreamTest, ErrorsOfARunAndOfStartingOneEndTheTurn) {
  {
    SCOPED_TRACE("an error item of the run");
    auto stream =
        turn_stream(starter(), state, token, take_turn(), run_of({asking({"a"})}, std::string("provider down")));
    std::vector<std::string> seen;
    while (auto item = stream.next()) seen.push_back(text_of(*item));
    EXPECT_EQ(seen, (std::vector<std::string>{"May I?", "error: provider down"}));
    // Left for a later resume.
    EXPECT_TRUE(state->contains_request("a"));
  }
  state->clear_confirmations();
  {
    SCOPED_TRACE("the next run cannot be built");
    auto stream = turn_stream(starter(), state, token, take_turn(), run_of({asking({"b"})}));
    ASSERT_TRUE(stream.next());
    ASSERT_TRUE(state->record_answer("b", agents::ConfirmationAnswer::decided(Permission::AllowOnce)));
    auto item = stream.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(text_of(*item), "error: no run scripted");
    EXPECT_FALSE(stream.next());
  }
}

TEST_F(TurnStreamTest, DroppingTheStreamFreesTheSlot) {
  {
    auto stream = turn_stream(starter(), state, token, take_turn(), run_of({asking({"a"})}));
    ASSERT_TRUE(stream.next());
  }
  EXPECT_TRUE(state->try_start_turn().has_value());
}

TEST_F(TurnStreamTest, ResumeRunsAtOnceOrWaitsFirst) {
  {
    SCOPED_TRACE("an answer waiting to be applied");
    runs.push_back(run_of({Message::assistant().with_text("resumed")}));
    auto stream = resume_stream(starter(), state, token, take_turn(), true, false);
    EXPECT_EQ(started, 0u) << "nothing runs before the first pull";
    auto item = stream.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(text_of(*item), "resumed");
    EXPECT_FALSE(stream.next());
  }
  {
    SCOPED_TRACE("questions still open");
    runs.push_back(run_of({Message::assistant().with_text("after the answer")}));
    state->register_request("q");
    auto stream = resume_stream(starter(), state, token, take_turn(), false, true);
    auto next = std::async(std::launch::async, [&] { return stream.next(); });
    ASSERT_TRUE(state->record_answer("q", agents::ConfirmationAnswer::decided(Permission::AllowOnce)));
    auto item = next.get();
    ASSERT_TRUE(item);
    EXPECT_EQ(text_of(*item), "after the answer");
  }
  {
    SCOPED_TRACE("one answer to apply, another question still open");
    // The first run applies the answer it found and stops at the open
    // question; the turn then waits for that answer before running again.
    runs.push_back(run_of({}));
    runs.push_back(run_of({Message::assistant().with_text("all answered")}));
    state->register_request("open");
    auto stream = resume_stream(starter(), state, token, take_turn(), true, true);
    auto next = std::async(std::launch::async, [&] { return stream.next(); });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(started, 3u);
    ASSERT_TRUE(state->record_answer("open", agents::ConfirmationAnswer::decided(Permission::DenyOnce)));
    auto item = next.get();
    ASSERT_TRUE(item);
    EXPECT_EQ(text_of(*item), "all answered");
    EXPECT_FALSE(stream.next());
    EXPECT_FALSE(state->contains_request("open"));
  }
}

}  // namespace
}  // namespace nuvex::turn::machine
