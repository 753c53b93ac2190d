#include "base/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CopiesShareStateAndDefaultIsLive) {
  CancellationToken a;
  CancellationToken b = a;
  CancellationToken moved = std::move(b);
  EXPECT_FALSE(a.is_cancelled());
  moved.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());  // a moved-from token still observes the state
  EXPECT_FALSE(CancellationToken().is_cancelled());
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken child = parent.child_token();
  CancellationToken sibling = parent.child_token();
  CancellationToken grandchild = child.child_token();

  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());

  EXPECT_TRUE(parent.child_token().is_cancelled());  // born cancelled
}

TEST(CancellationToken, ChildOutlivedByParentAndViceVersa) {
  CancellationToken parent;
  for (int i = 0; i < 1000; ++i) (void)parent.child_token();  // dead children unregister
  std::optional<CancellationToken> p{CancellationToken()};
  CancellationToken orphan = p->child_token();
  p.reset();
  EXPECT_FALSE(orphan.is_cancelled());
  parent.cancel();
}

TEST(DeadlineChild, CancelsAtItsDeadlineAndLeavesTheParentAlone) {
  CancellationToken parent;
  const auto deadline = Clock::now() + 30ms;
  CancellationToken child = parent.child_with_deadline(deadline);
  CancellationToken later = parent.child_with_deadline(Clock::now() + 1h);
  CancellationToken plain = parent.child_with_deadline(std::nullopt);

  ASSERT_TRUE(child.wait_for(60s));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(later.is_cancelled());
  EXPECT_FALSE(plain.is_cancelled());

  EXPECT_TRUE(parent.child_with_deadline(Clock::now() - 1s).is_cancelled());  // passed: born cancelled
  EXPECT_FALSE(parent.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(later.is_cancelled());
  EXPECT_TRUE(plain.is_cancelled());
  EXPECT_TRUE(parent.child_with_deadline(Clock::now() + 1h).is_cancelled());
}

TEST(DeadlineChild, AnEarlierDeadlineWakesTheTimer) {
  // The timer is asleep until the far deadline when the near one arrives.
  CancellationToken parent;
  CancellationToken far = parent.child_with_deadline(Clock::now() + 1h);
  CancellationToken near = parent.child_with_deadline(Clock::now() + 10ms);
  EXPECT_TRUE(near.wait_for(60s));
  EXPECT_FALSE(far.is_cancelled());
}

TEST(DeadlineChild, ChildrenDroppedBeforeOrWhileTheirDeadlinesFire) {
  CancellationToken parent;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&parent, t] {
      for (int i = 0; i < 200; ++i) {
        (void)parent.child_with_deadline(Clock::now() + std::chrono::microseconds(i % 7));
        CancellationToken kept = parent.child_with_deadline(Clock::now() + std::chrono::microseconds(i % 5 + t));
        // Woken as the timer starts cancelling, this thread often drops its
        // handles while the timer still runs the callback, leaving the timer
        // thread with the last one.
        auto reg = kept.on_cancel([] {});
        EXPECT_TRUE(kept.wait_for(60s));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(parent.is_cancelled());
}

TEST(OnCancel, RunsOnceAtCancelOrAtOnceWhenAlreadyCancelled) {
  CancellationToken t;
  int runs = 0;
  auto reg = t.on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  t.cancel();
  t.cancel();
  EXPECT_EQ(runs, 1);

  int late = 0;
  auto reg2 = t.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(OnCancel, DroppedRegistrationNeverRuns) {
  CancellationToken t;
  bool ran = false;
  {
    auto reg = t.on_cancel([&] { ran = true; });
  }
  auto moved_over = t.on_cancel([&] { ran = true; });
  moved_over = CancelRegistration();
  t.cancel();
  EXPECT_FALSE(ran);
}

TEST(OnCancel, CallbacksMayTouchRegistrationsAndTokens) {
  CancellationToken t;
  CancellationToken other;
  std::optional<CancelRegistration> self;
  std::optional<CancelRegistration> later;
  int later_runs = 0;
  // The first callback drops itself and the next one, cancels another token
  // and registers on the token being cancelled: none of this may deadlock.
  self = t.on_cancel([&] {
    self.reset();
    later.reset();
    other.cancel();
    auto inner = t.on_cancel([&] { ++later_runs; });
  });
  later = t.on_cancel([&] { later_runs += 100; });
  t.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_EQ(later_runs, 1);
}

TEST(OnCancel, CallbackMayDropTheLastHandleOfItsToken) {
  auto holder = std::make_unique<CancellationToken>();
  CancelRegistration reg;
  reg = holder->on_cancel([&] {
    reg = CancelRegistration();
    holder.reset();
  });
  CancellationToken* raw = holder.get();
  raw->cancel();
  EXPECT_EQ(holder, nullptr);
}

// Dropping a registration while another thread cancels must either prevent
// the callback or wait for it, so the callback never touches freed memory.
TEST(OnCancel, DropRacingCancelIsSafe) {
  for (int round = 0; round < 100; ++round) {
    CancellationToken t;
    std::atomic<int> runs{0};
    std::latch registered(4);
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto payload = std::make_unique<int>(7);
        auto reg = t.on_cancel([&, p = payload.get()] {
          std::this_thread::sleep_for(100us);  // widens the race with the drop
          runs += *p;
        });
        registered.count_down();
        go.wait();
        reg = CancelRegistration();
        payload.reset();
      });
    }
    registered.wait();
    go.count_down();
    t.cancel();
    for (auto& th : threads) th.join();
    EXPECT_LE(runs.load(), 4 * 7);
    EXPECT_EQ(runs.load() % 7, 0);
  }
}

TEST(Sleep, RunsToTheEndUnlessCancelled) {
  CancellationToken t;
  EXPECT_TRUE(sleep_for(1ms, t));
  EXPECT_FALSE(t.wait_for(1ms));

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  EXPECT_FALSE(sleep_for(10s, t));  // woken, not elapsed
  canceller.join();
  EXPECT_FALSE(sleep_until(Clock::now() + 10s, t));
  t.wait();
}

TEST(CancellableWait, WakesOnCancelAndTellsOutcomesApart) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  CancellationToken t;
  std::unique_lock lk(m);

  auto timed_out = cancellable_wait(lk, cv, t, deadline_after(1ms), [&] { return ready; });
  EXPECT_EQ(timed_out.error(), WaitError::TimedOut);

  ready = true;
  EXPECT_TRUE(cancellable_wait(lk, cv, t, Clock::now() - 1s, [&] { return ready; }));  // ready beats the deadline
  ready = false;

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  auto cancelled = cancellable_wait(lk, cv, t, deadline_after(10s), [&] { return ready; });
  EXPECT_EQ(cancelled.error(), WaitError::Cancelled);
  EXPECT_TRUE(lk.owns_lock());
  lk.unlock();
  canceller.join();
}

TEST(Cancelled, IsFoundThroughContext) {
  Error e = cancelled_error("waiting was cancelled").context("Failed to list sessions");
  EXPECT_NE(e.find<Cancelled>(), nullptr);
  EXPECT_EQ(elapsed_error().find<Cancelled>(), nullptr);
}

TEST(Elapsed, IsFoundThroughContext) {
  Error e = elapsed_error().context("Failed to read the response");
  EXPECT_NE(e.find<Elapsed>(), nullptr);
  EXPECT_EQ(e.full_message(), "Failed to read the response: deadline has elapsed");
}

}  // namespace
}  // namespace nuvex::base

namespace nuvex::base {
namespace {

TEST(DeadlineAfter, ADurationTooLongForTheClockMeansNoDeadline) {
  EXPECT_FALSE(deadline_after(std::chrono::seconds::max()));
  EXPECT_FALSE(deadline_after(std::chrono::milliseconds::max()));
  EXPECT_FALSE(deadline_after(Clock::duration::max()));
  auto soon = deadline_after(std::chrono::seconds(300));
  ASSERT_TRUE(soon);
  EXPECT_GT(*soon, Clock::now());
}

}  // namespace
}  // namespace nuvex::base
