#include "core/action_required/action_required_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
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

class ActionRequiredManagerTest : public ::testing::Test {
 protected:
  static constexpr const char* kSession = "session-1";
  static constexpr const char* kCall = "call-1";

  // Asks on a pool thread, so the test can play the answering side.
  base::JoinHandle<base::Result<ElicitationOutcome>> ask(std::chrono::milliseconds timeout,
                                                         base::CancellationToken token = {}) {
    return base::spawn([this, timeout, token] {
      return manager.request_and_wait(kSession, kCall, "Your name?", schema, timeout, token);
    });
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
  // The claim must come before the time-out; a slow machine may let the
  // waiter give up first, so that round is asked again with more time.
  std::optional<PendingResponseClaim> claim;
  std::optional<base::JoinHandle<base::Result<ElicitationOutcome>>> waiter;
  std::chrono::milliseconds timeout = 50ms;
  for (auto next = timeout; !claim && next < kLongWait; next *= 4) {
    timeout = next;
    waiter.emplace(ask(timeout));
    const auto id = next_question(stream).id;
    if (auto claimed = manager.claim_response(id, kSession)) {
      claim.emplace(std::move(*claimed));
    } else {
      auto gave_up = finish(*waiter);
      ASSERT_FALSE(gave_up);
      ASSERT_EQ(gave_up.error().message(), "Timeout waiting for user response");
    }
  }
  ASSERT_TRUE(claim) << "never claimed before the time-out";

  // Let the waiter's time-out pass while the claim is live; it must then wait
  // for the claim rather than give up.
  std::this_thread::sleep_for(2 * timeout);
  auto submitter =
      base::spawn([&] { return std::move(*claim).submit(ElicitationOutcome::accept("late but claimed")); });
  auto submitted = submitter.join({}, base::deadline_after(kLongWait));
  ASSERT_TRUE(submitted);
  ASSERT_TRUE(*submitted) << submitted->error().message();

  auto outcome = finish(*waiter);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, ElicitationOutcome::accept("late but claimed"));
}

TEST_F(ActionRequiredManagerTest, SecondClaimWaitsThenFindsTheRequestCompleted) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
  auto waiter = ask(kLongWait);
  const auto id = next_question(stream).id;

  auto first = manager.claim_response(id, kSession);
  ASSERT_TRUE(first);
  auto second = base::spawn([&]() -> std::string {
    auto claim = manager.claim_response(id, kSession);
    return claim ? "claimed" : claim.error().message();
  });
  // While the first claim is live the second cannot return, whenever it runs.
  auto early = second.join({}, base::deadline_after(50ms));
  ASSERT_FALSE(early) << "second claim returned while the first was live: " << *early;
  ASSERT_TRUE(std::move(*first).submit(ElicitationOutcome::decline()));

  auto second_claim = second.join({}, base::deadline_after(kLongWait));
  ASSERT_TRUE(second_claim);
  EXPECT_EQ(*second_claim, "Request already completed: " + id);
  auto outcome = finish(waiter);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ElicitationOutcome::decline());
}

// Callers claim, store the answer and submit later, often on another thread.
TEST_F(ActionRequiredManagerTest, ClaimWorksAcrossThreads) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);
  auto waiter = ask(kLongWait);
  const auto id = next_question(stream).id;

  // Each claim is taken on a pool thread and handed back here, where the
  // first is dropped unsubmitted (freeing the request) and the second submits.
  auto claim_elsewhere = [&] {
    auto claimer = base::spawn([&] { return manager.claim_response(id, kSession); });
    return claimer.join({}, base::deadline_after(kLongWait));
  };
  auto dropped = claim_elsewhere();
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(*dropped) << dropped->error().message();
  { auto released = std::move(**dropped); }

  auto claim = claim_elsewhere();
  ASSERT_TRUE(claim) << "the dropped claim was never released";
  ASSERT_TRUE(*claim) << claim->error().message();
  ASSERT_TRUE(std::move(**claim).submit(ElicitationOutcome::accept({{"name", "Ada"}})));

  auto outcome = finish(waiter);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, ElicitationOutcome::accept({{"name", "Ada"}}));
}

// Moving a claim hands it over; assigning over a live claim releases that one.
TEST_F(ActionRequiredManagerTest, MovedClaimsReleaseWhatTheyReplace) {
  auto first_stream = manager.register_action_required_stream(kSession, "call-a");
  auto second_stream = manager.register_action_required_stream(kSession, "call-b");
  auto ask_on = [&](const char* call) {
    return base::spawn(
        [this, call] { return manager.request_and_wait(kSession, call, "Your name?", schema, kLongWait); });
  };
  auto first_waiter = ask_on("call-a");
  auto second_waiter = ask_on("call-b");
  const auto first_id = next_question(first_stream.receiver).id;
  const auto second_id = next_question(second_stream.receiver).id;

  auto first = manager.claim_response(first_id, kSession);
  auto second = manager.claim_response(second_id, kSession);
  ASSERT_TRUE(first && second);
  PendingResponseClaim moved(std::move(*second));
  EXPECT_EQ(moved.request_id(), second_id);
  *first = std::move(moved);
  EXPECT_EQ(first->request_id(), second_id);

  // The first request was released by the assignment; the moved-from claims
  // released nothing, so the second is still held by `first`.
  auto again = base::spawn([&] { return manager.claim_response(first_id, kSession); });
  auto reclaimed = again.join({}, base::deadline_after(kLongWait));
  ASSERT_TRUE(reclaimed) << "the replaced claim was never released";
  ASSERT_TRUE(*reclaimed) << (*reclaimed).error().message();
  ASSERT_TRUE(std::move(**reclaimed).submit(ElicitationOutcome::decline()));
  ASSERT_TRUE(std::move(*first).submit(ElicitationOutcome::cancel()));

  auto first_outcome = finish(first_waiter);
  auto second_outcome = finish(second_waiter);
  ASSERT_TRUE(first_outcome && second_outcome);
  EXPECT_EQ(*first_outcome, ElicitationOutcome::decline());
  EXPECT_EQ(*second_outcome, ElicitationOutcome::cancel());
}

TEST_F(ActionRequiredManagerTest, CancelGivesUpLikeTheTimeOut) {
  auto [stream, registration] = manager.register_action_required_stream(kSession, kCall);

  // Unclaimed: the waiter gives up at once and forgets the request.
  base::CancellationToken token;
  auto waiter = ask(kLongWait, token);
  const auto id = next_question(stream).id;
  token.cancel();
  auto outcome = finish(waiter);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Elicitation cancelled");
  EXPECT_TRUE(outcome.error().find<base::Cancelled>());
  auto gone = manager.claim_response(id, kSession);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Request not found: " + id);

  // Claimed before the cancel: the claim still decides.
  base::CancellationToken claimed_token;
  auto claimed_waiter = ask(kLongWait, claimed_token);
  const auto claimed_id = next_question(stream).id;
  auto claim = manager.claim_response(claimed_id, kSession);
  ASSERT_TRUE(claim) << claim.error().message();
  claimed_token.cancel();
  ASSERT_TRUE(std::move(*claim).submit(ElicitationOutcome::decline()));
  auto claimed_outcome = finish(claimed_waiter);
  ASSERT_TRUE(claimed_outcome) << claimed_outcome.error().message();
  EXPECT_EQ(*claimed_outcome, ElicitationOutcome::decline());

  // Claimed, then dropped after the cancel: the waiter gives up then.
  base::CancellationToken dropped_token;
  auto dropped_waiter = ask(kLongWait, dropped_token);
  const auto dropped_id = next_question(stream).id;
  {
    auto dropped = manager.claim_response(dropped_id, kSession);
    ASSERT_TRUE(dropped) << dropped.error().message();
    dropped_token.cancel();
  }
  auto dropped_outcome = finish(dropped_waiter);
  ASSERT_FALSE(dropped_outcome);
  EXPECT_EQ(dropped_outcome.error().message(), "Elicitation cancelled");
  EXPECT_FALSE(manager.pending_request(dropped_id));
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
  {
    std::lock_guard lock((*request)->mu);
    (*request)->responder.reset();
  }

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
