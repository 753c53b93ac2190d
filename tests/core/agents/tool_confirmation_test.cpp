#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/agents/tool_confirmation_router.hpp"

namespace nuvex::agents {
namespace {

using namespace std::chrono_literals;
using conversation::Permission;
using conversation::PermissionConfirmation;
using conversation::PrincipalType;

constexpr auto kLongWait = 30s;

PermissionConfirmation confirmation(Permission permission) { return {PrincipalType::Tool, permission}; }

std::shared_ptr<extension_manager::ExtensionLease> empty_lease() {
  return std::make_shared<extension_manager::ExtensionLease>(
      "s-1", std::nullopt, std::vector<std::shared_ptr<extension_manager::Extension>>{}, nullptr, false);
}

// Waits until the thread `tid` of this process sleeps, which for a thread
// whose only blocking step left is a wait means it is in that wait. False
// when it does not come to sleep within the long wait.
bool blocks_soon(pid_t tid) {
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// ---- router ----

TEST(ToolConfirmationRouterTest, DeliversToTheRegisteredWaiterOnce) {
  ToolConfirmationRouter router;
  auto receiver = router.register_request("s-1", "r-1");
  EXPECT_FALSE(router.deliver("s-2", "r-1", confirmation(Permission::AllowOnce)));  // other session
  EXPECT_TRUE(router.deliver("s-1", "r-1", confirmation(Permission::Cancel)));
  EXPECT_EQ(receiver.recv(), confirmation(Permission::Cancel));
  // The entry went with the delivery; a missing entry is not logged.
  base::log::Capture capture;
  EXPECT_FALSE(router.deliver("s-1", "r-1", confirmation(Permission::AllowOnce)));
  EXPECT_TRUE(capture.records().empty());
}

TEST(ToolConfirmationRouterTest, RegisteringTheSameKeyAgainClosesTheFirstWaiter) {
  ToolConfirmationRouter router;
  auto first = router.register_request("s-1", "r-1");
  auto second = router.register_request("s-1", "r-1");
  EXPECT_EQ(first.recv().error(), base::WaitError::Closed);
  EXPECT_TRUE(router.deliver("s-1", "r-1", confirmation(Permission::AlwaysAllow)));
  EXPECT_EQ(second.recv(), confirmation(Permission::AlwaysAllow));
}

TEST(ToolConfirmationRouterTest, WaiterThatGaveUpFailsTheDeliveryWithAWarning) {
  ToolConfirmationRouter router;
  { auto dropped = router.register_request("s-1", "gone"); }
  base::log::Capture capture;
  EXPECT_FALSE(router.deliver("s-1", "gone", confirmation(Permission::AllowOnce)));
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, base::log::Level::Warn);
  EXPECT_EQ(capture.records()[0].message, "Confirmation receiver was dropped (task cancelled)");
  EXPECT_EQ(capture.records()[0].fields, (std::vector<std::pair<std::string, std::string>>{{"request_id", "gone"}}));
}

TEST(ToolConfirmationRouterTest, StaleEntriesArePurgedAtTheNextRegistration) {
  ToolConfirmationRouter router;
  { auto dropped = router.register_request("s-1", "stale"); }
  auto live = router.register_request("s-1", "live");
  base::log::Capture capture;
  EXPECT_FALSE(router.deliver("s-1", "stale", confirmation(Permission::AllowOnce)));
  EXPECT_TRUE(capture.records().empty());  // purged, so not even a dropped waiter
}

TEST(ToolConfirmationRouterTest, CancellingTheTurnEndsTheWait) {
  ToolConfirmationRouter router;
  base::CancellationToken turn;
  auto receiver = router.register_request("s-1", "r-1");
  auto waiting = base::spawn([&] { return receiver.recv(turn); });
  turn.cancel();
  EXPECT_EQ(waiting.join().error(), base::WaitError::Cancelled);
}

// A turn asks about each request in turn and waits for its answer before it
// asks the next; the answers come from another thread.
TEST(ToolConfirmationRouterTest, SeveralRequestsAreAskedOneAtATime) {
  ToolConfirmationRouter router;
  const std::vector<std::string> ids = {"r-1", "r-2", "r-3"};
  auto [asked_tx, asked_rx] = base::unbounded_channel<std::string>();
  base::CancellationToken turn;
  auto asking = base::spawn([&, asked = std::move(asked_tx)] {
    std::vector<Permission> answers;
    for (const auto& id : ids) {
      auto receiver = router.register_request("s-1", id);
      (void)asked.send(id);
      auto answer = receiver.recv(turn, base::deadline_after(kLongWait));
      if (!answer) break;
      answers.push_back(answer->permission);
    }
    return answers;
  });

  const std::vector<Permission> given = {Permission::AllowOnce, Permission::Cancel, Permission::AlwaysDeny};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto asked = asked_rx.recv({}, base::deadline_after(kLongWait));
    ASSERT_EQ(asked, ids[i]);
    // The next request is not asked before this one is answered.
    if (i + 1 < ids.size()) {
      EXPECT_FALSE(router.deliver("s-1", ids[i + 1], confirmation(Permission::AllowOnce)));
    }
    EXPECT_TRUE(router.deliver("s-1", ids[i], confirmation(given[i])));
  }
  EXPECT_EQ(asking.join(), given);
}

// ---- per-session state ----

class SessionStateTest : public ::testing::Test {
 protected:
  ToolConfirmationCoordinator coordinator;
  std::shared_ptr<SessionToolConfirmationState> state = coordinator.session("s-1");
};

TEST_F(SessionStateTest, CoordinatorKeepsOneStatePerSession) {
  EXPECT_EQ(coordinator.session("s-1"), state);
  EXPECT_NE(coordinator.session("s-2"), state);
}

TEST_F(SessionStateTest, RequestsMoveFromPendingToAnswered) {
  EXPECT_FALSE(state->contains_request("r-1"));
  EXPECT_EQ(state->record_answer("r-1", ConfirmationAnswer::delivered()).error().message(),
            "tool confirmation request is no longer active");

  state->register_request("r-1");
  state->register_request("r-1");
  EXPECT_TRUE(state->contains_request("r-1"));
  EXPECT_EQ(state->answer("r-1"), std::nullopt);

  ASSERT_TRUE(state->record_answer("r-1", ConfirmationAnswer::decided(Permission::DenyOnce)));
  EXPECT_EQ(state->answer("r-1"), ConfirmationAnswer::decided(Permission::DenyOnce));
  EXPECT_EQ(state->record_answer("r-1", ConfirmationAnswer::delivered()).error().message(),
            "tool confirmation request was already answered");
  state->register_request("r-1");  // keeps the answer
  EXPECT_EQ(state->answer("r-1"), ConfirmationAnswer::decided(Permission::DenyOnce));

  state->start_new_turn();
  EXPECT_FALSE(state->contains_request("r-1"));
  EXPECT_EQ(state->record_answer("r-1", ConfirmationAnswer::delivered()).error().message(),
            "tool confirmation request is no longer active");
}

TEST_F(SessionStateTest, OneActiveTurnPerSession) {
  auto guard = state->try_start_turn();
  ASSERT_TRUE(guard);
  EXPECT_EQ(state->try_start_turn().error().message(), "session already has an active turn");
  EXPECT_TRUE(coordinator.session("s-2")->try_start_turn());
  // A guard may be released on another thread than the one that took it.
  base::spawn([g = std::move(*guard)]() mutable { [[maybe_unused]] auto released = std::move(g); }).join();
  EXPECT_TRUE(state->try_start_turn());
}

TEST_F(SessionStateTest, GuardKeepsTheLeaseOnlyWhileRequestsArePending) {
  auto lease = empty_lease();
  std::weak_ptr<extension_manager::ExtensionLease> watched = lease;
  state->set_extension_lease(std::move(lease));
  state->register_request("r-1");
  { auto guard = state->try_start_turn(); }
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(state->extension_lease(), watched.lock());

  state->clear_confirmations();
  { auto guard = state->try_start_turn(); }
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(state->extension_lease(), nullptr);
}

TEST_F(SessionStateTest, StartNewTurnDropsTheLease) {
  auto lease = empty_lease();
  std::weak_ptr<extension_manager::ExtensionLease> watched = lease;
  state->set_extension_lease(std::move(lease));
  state->register_request("r-1");
  state->start_new_turn();
  EXPECT_TRUE(watched.expired());
}

TEST_F(SessionStateTest, WaitAnswersWhetherAnyAnswerWasDecided) {
  struct Case {
    std::vector<ConfirmationAnswer> answers;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {{ConfirmationAnswer::delivered(), ConfirmationAnswer::delivered()}, false},
      {{ConfirmationAnswer::delivered(), ConfirmationAnswer::decided(Permission::AllowOnce)}, true},
      {{ConfirmationAnswer::decided(Permission::Cancel)}, true},
  };
  for (const auto& c : cases) {
    state->start_new_turn();
    for (std::size_t i = 0; i < c.answers.size(); ++i) state->register_request("r-" + std::to_string(i));
    auto waiting = base::spawn([&] { return state->wait_for_all_confirmation_answers({}); });
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      ASSERT_TRUE(state->record_answer("r-" + std::to_string(i), c.answers[i]));
    }
    auto resumed = waiting.join();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(*resumed, c.resumed);
  }
}

TEST_F(SessionStateTest, WaitStartsOnlyOnceSomethingIsRegistered) {
  auto [started_tx, started_rx] = base::oneshot<pid_t>();
  auto waiting = base::spawn([&, started = std::move(started_tx)]() mutable {
    started.send(::gettid());
    return state->wait_for_all_confirmation_answers({});
  });
  auto tid = started_rx.recv({}, base::deadline_after(kLongWait));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(blocks_soon(*tid));  // an empty table is nothing to resume with
  state->register_request("r-1");
  ASSERT_TRUE(state->record_answer("r-1", ConfirmationAnswer::decided(Permission::AllowOnce)));
  EXPECT_EQ(waiting.join(), true);
}

TEST_F(SessionStateTest, CancelledWaitFails) {
  state->register_request("r-1");
  base::CancellationToken token;
  auto waiting = base::spawn([&] { return state->wait_for_all_confirmation_answers(token); });
  token.cancel();
  auto result = waiting.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "state-machine turn cancelled");
  EXPECT_NE(result.error().find<base::Cancelled>(), nullptr);
}

// A new user turn clears the requests a paused turn waits on: the wait ends
// with nothing to resume, even when the new turn registers requests of its own.
TEST_F(SessionStateTest, ClearingWakesTheWaitersWhichAnswerFalse) {
  for (bool register_again : {false, true}) {
    state->register_request("old");
    auto [started_tx, started_rx] = base::oneshot<pid_t>();
    auto waiting = base::spawn([&, started = std::move(started_tx)]() mutable {
      started.send(::gettid());
      return state->wait_for_all_confirmation_answers({});
    });
    auto tid = started_rx.recv({}, base::deadline_after(kLongWait));
    ASSERT_TRUE(tid);
    ASSERT_TRUE(blocks_soon(*tid));
    state->start_new_turn();
    if (register_again) state->register_request("new");
    auto result = waiting.join({}, base::deadline_after(kLongWait));
    ASSERT_TRUE(result) << "the wait did not end";
    ASSERT_TRUE(*result);
    EXPECT_FALSE(**result);
    state->start_new_turn();
  }
}

TEST_F(SessionStateTest, SubmissionsRunOneAtATime) {
  auto held = state->lock_submission();
  auto [tried_tx, tried_rx] = base::oneshot<bool>();
  auto other = base::spawn([&, tried = std::move(tried_tx)]() mutable {
    tried.send(true);
    auto lock = state->lock_submission();
    return state->answer("r-1");
  });
  ASSERT_TRUE(tried_rx.recv({}, base::deadline_after(kLongWait)));
  state->register_request("r-1");
  ASSERT_TRUE(state->record_answer("r-1", ConfirmationAnswer::delivered()));
  held.unlock();
  EXPECT_EQ(other.join(), ConfirmationAnswer::delivered());
}

}  // namespace
}  // namespace nuvex::agents
