#include "core/action_required/action_required_manager.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/task_pool.hpp"

namespace nuvex::action_required {
namespace {

using namespace std::chrono_literals;
using conversation::ActionRequired;
using conversation::ElicitationRequestAction;
using conversation::Message;

constexpr auto kLongWait = 30s;

// Whether another thread is blocked on `mu` (glibc marks a contended mutex 2),
// so a test can see a second claimant or the timed-out waiter really wait
// instead of guessing with a sleep.
bool someone_waits_for(std::mutex& mu) { return mu.native_handle()->__data.__lock > 1; }

void wait_until_someone_waits_for(std::mutex& mu) {
  const auto give_up = std::chrono::steady_clock::now() + kLongWait;
  while (!someone_waits_for(mu)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "nobody came to wait for the request";
    std::this_thread::sleep_for(1ms);
  }
}

class ActionRequiredManagerTest : public ::testing::Test {
 protected:
  static constexpr const char* kSession = "session-1";
  static constexpr const char* kCall = "call-1";

  // Asks on a pool thread, so the test can play the answering side.
  base::JoinHandle<base::Result<ElicitationOutcome>> ask(std::chrono::milliseconds timeout) {
    return base::spawn(
        [this, timeout] { return manager.request_and_wait(kSession, kCall, "Your name?", schema, timeout); });
  }

  // The next question on `stream`; fails the test when none comes.
  static ElicitationRequestAction next_question(base::Receiver<Message>& stream) {
    auto message = stream.recv({}, base::deadline_after(kLongWait));
    if (!message) {
      ADD_FAILURE() << "no question on the stream";
      return {};
    }
    const auto* block = message->content.size() == 1 ? message->content[0].as<ActionRequired>() : nullptr;
    const auto* question = block ? std::get_if<ElicitationRequestAction>(&block->data) : nullptr;
    if (!question) {
      ADD_FAILURE() << "not an elicitation message";
      return {};
    }
    return *question;
  }

  static base::Result<ElicitationOutcome> finish(base::JoinHandle<base::Result<ElicitationOutcome>>& waiter) {
    auto done = waiter.join({}, base::deadline_after(kLongWait));
    if (!done) return base::fail("the waiter never finished");
    return std::move(*done);
  }

  ActionRequiredManager manager;
  base::Json schema = base::Json{{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}};
};

TEST_F(ActionRequiredManagerTest, AskingWithoutAStreamFails) {
  auto r = manager.request_and_wait(kSession, kCall, "Your name?", schema, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tool call request not found for elicitation: call-1");
}

// Each answer travels back to the waiter; the huge time-outs must mean "no
// limit", not a deadline wrapped into the past.
TEST_F(ActionRequiredManagerTest, AnswerReachesTheWaiter) {
  const struct {
    ElicitationOutcome answer;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {ElicitationOutcome::accept({{"name", "Ada"}}), 30s},
      {ElicitationOutcome::decline(), std::chrono::milliseconds::max()},
      {ElicitationOutcome::cancel(), std::chrono::hours(24 * 365 * 1000)},
  };
  for (const auto& c : cases) {
    auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
    auto waiter = ask(c.timeout);

    auto message = stream.recv({}, base::deadline_after(kLongWait));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->role, conversation::Role::Assistant);
    EXPECT_FALSE(message->id);
    EXPECT_GT(message->created, 0);
    EXPECT_TRUE(message->metadata.user_visible);
    EXPECT_TRUE(message->metadata.agent_visible);
    ASSERT_EQ(message->content.size(), 1u);
    const auto* block = message->content[0].as<ActionRequired>();
    ASSERT_NE(block, nullptr);
    const auto* question = std::get_if<ElicitationRequestAction>(&block->data);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->message, "Your name?");
    EXPECT_EQ(question->requested_schema, schema);
    ASSERT_EQ(question->id.size(), 36u);
    EXPECT_EQ(question->id[14], '4') << question->id;

    auto pending = manager.pending_request(question->id);
    ASSERT_TRUE(pending);
    EXPECT_EQ((*pending)->session_id, kSession);

    auto claim = manager.claim_response(question->id, kSession);
    ASSERT_TRUE(claim) << claim.error().message();
    EXPECT_EQ(claim->request_id(), question->id);
    ASSERT_TRUE(std::move(*claim).submit(c.answer));

    auto outcome = finish(waiter);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, c.answer);
    auto gone = manager.pending_request(question->id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Request not found: " + question->id);
    manager.unregister_action_required_stream(registration);
  }
}

TEST_F(ActionRequiredManagerTest, FullStreamRefusesTheQuestion) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
  // Unanswered questions stay queued after their waiters give up.
  for (std::size_t i = 0; i < kActionRequiredCapacity; ++i) {
    auto r = manager.request_and_wait(kSession, kCall, "Your name?", schema, 1ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Timeout waiting for user response");
  }

  auto r = manager.request_and_wait(kSession, kCall, "Your name?", schema, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tool call action-required stream is full: call-1");

  std::size_t queued = 0;
  while (auto message = stream.try_recv()) {
    auto id = std::get<ElicitationRequestAction>(message->content.at(0).as<ActionRequired>()->data).id;
    EXPECT_FALSE(manager.pending_request(id)) << id;
    ++queued;
  }
  EXPECT_EQ(queued, kActionRequiredCapacity);
}

TEST_F(ActionRequiredManagerTest, ClosedStreamRefusesTheQuestion) {
  { auto registered = manager.register_action_required_stream(kSession, kCall); }
  ASSERT_TRUE(manager.has_action_required_stream(kSession, kCall));
  auto r = manager.request_and_wait(kSession, kCall, "Your name?", schema, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tool call action-required stream closed: call-1");
}

TEST_F(ActionRequiredManagerTest, TimeOutGivesUpAndForgetsTheRequest) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
  base::log::Capture logs;
  auto r = manager.request_and_wait(kSession, kCall, "Your name?", schema, 20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Timeout waiting for user response");

  const auto id = next_question(stream).id;
  bool warned = false;
  for (const auto& record : logs.records())
    warned |= record.level == base::log::Level::Warn && record.message == "Timeout waiting for response: " + id;
  EXPECT_TRUE(warned);

  // A late answer finds nothing to answer.
  auto claim = manager.claim_response(id, kSession);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().message(), "Request not found: " + id);
}

TEST_F(ActionRequiredManagerTest, ClaimTakenBeforeTheTimeOutIsStillDelivered) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
  auto waiter = ask(50ms);
  const auto id = next_question(stream).id;
  auto request = manager.pending_request(id);
  ASSERT_TRUE(request);
  auto claim = manager.claim_response(id, kSession);
  ASSERT_TRUE(claim) << claim.error().message();

  // The waiter's time-out passes while the claim holds the request.
  wait_until_someone_waits_for((*request)->mu);
  ASSERT_TRUE(std::move(*claim).submit(ElicitationOutcome::accept("late but claimed")));

  auto outcome = finish(waiter);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, ElicitationOutcome::accept("late but claimed"));
}

TEST_F(ActionRequiredManagerTest, SecondClaimWaitsThenFindsTheRequestCompleted) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
  auto waiter = ask(kLongWait);
  const auto id = next_question(stream).id;
  auto request = manager.pending_request(id);
  ASSERT_TRUE(request);

  auto first = manager.claim_response(id, kSession);
  ASSERT_TRUE(first);
  auto second = base::spawn([&]() -> std::string {
    auto claim = manager.claim_response(id, kSession);
    return claim ? "claimed" : claim.error().message();
  });
  wait_until_someone_waits_for((*request)->mu);
  ASSERT_TRUE(std::move(*first).submit(ElicitationOutcome::decline()));

  auto second_claim = second.join({}, base::deadline_after(kLongWait));
  ASSERT_TRUE(second_claim);
  EXPECT_EQ(*second_claim, "Request already completed: " + id);
  auto outcome = finish(waiter);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ElicitationOutcome::decline());
}

TEST_F(ActionRequiredManagerTest, ClaimFromAnotherSessionLeavesTheRequestAnswerable) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
  auto waiter = ask(kLongWait);
  const auto id = next_question(stream).id;

  auto wrong = manager.claim_response(id, "session-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Request " + id + " belongs to session session-1, not session-2");

  auto claim = manager.claim_response(id, kSession);
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_TRUE(std::move(*claim).submit(ElicitationOutcome::cancel()));
  auto outcome = finish(waiter);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ElicitationOutcome::cancel());
}

TEST_F(ActionRequiredManagerTest, SubmittingADroppedResponderFails) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
  auto waiter = ask(kLongWait);
  const auto id = next_question(stream).id;
  auto request = manager.pending_request(id);
  ASSERT_TRUE(request);
  auto claim = manager.claim_response(id, kSession);
  ASSERT_TRUE(claim);
  // Someone else finished the request under the claim's nose.
  (*request)->responder.reset();

  auto submitted = std::move(*claim).submit(ElicitationOutcome::decline());
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(), "Request already completed: " + id);
  auto outcome = finish(waiter);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Response channel closed");
}

TEST_F(ActionRequiredManagerTest, UnregisteringAnOlderRegistrationKeepsTheNewerOne) {
  auto older = manager.register_action_required_stream(kSession, kCall);
  auto newer = manager.register_action_required_stream(kSession, kCall);

  manager.unregister_action_required_stream(older.registration);
  EXPECT_TRUE(manager.has_action_required_stream(kSession, kCall));

  manager.unregister_action_required_stream(newer.registration);
  EXPECT_FALSE(manager.has_action_required_stream(kSession, kCall));
  EXPECT_EQ(newer.receiver.recv({}, base::deadline_after(kLongWait)).error(), base::WaitError::Closed);
}

TEST_F(ActionRequiredManagerTest, ReplacedStreamEndsAfterItsQueuedMessages) {
  auto older = manager.register_action_required_stream(kSession, kCall);
  ASSERT_FALSE(manager.request_and_wait(kSession, kCall, "queued", schema, 1ms));

  auto newer = manager.register_action_required_stream(kSession, kCall);
  EXPECT_EQ(next_question(older.receiver).message, "queued");
  EXPECT_EQ(older.receiver.recv({}, base::deadline_after(kLongWait)).error(), base::WaitError::Closed);

  // Questions now go to the newer stream.
  ASSERT_FALSE(manager.request_and_wait(kSession, kCall, "to the newer", schema, 1ms));
  EXPECT_EQ(next_question(newer.receiver).message, "to the newer");
}

}  // namespace
}  // namespace nuvex::action_required
