#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;

// Cancels `token` a moment after the test starts waiting, so the wait is
// most likely blocked by then; the outcome is checked, not the timing.
std::jthread cancel_soon(const CancellationToken& token) {
  return std::jthread([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
}

TEST(Channel, CloseDrainsInOrderThenReportsClosed) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.try_send(2));
  rx.close();
  EXPECT_TRUE(tx.is_closed());

  auto refused = tx.send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, WaitError::Closed);
  EXPECT_EQ(refused.error().value, 3);
  EXPECT_EQ(tx.try_send(4).error().reason, TryError::Closed);

  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.recv().error(), WaitError::Closed);
  EXPECT_EQ(rx.try_recv().error(), TryError::Closed);
}

TEST(Channel, TryCallsReportFullAndEmpty) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  EXPECT_EQ(rx.try_recv().error(), TryError::Empty);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, TryError::Full);
  EXPECT_EQ(*full.error().value, 2);
  EXPECT_EQ(**rx.try_recv(), 1);
}

TEST(Channel, LastSenderGoneClosesAfterDrain) {
  auto [tx, rx] = unbounded_channel<int>();
  {
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.send(1));
  }
  ASSERT_TRUE(tx.send(2));  // a copy going away leaves the channel open
  { auto last = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv().error(), WaitError::Closed);
}

TEST(Channel, LastReceiverGoneFailsBlockedSender) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::jthread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(rx);
  });
  auto r = tx.send(2, {}, deadline_after(10s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, WaitError::Closed);
}

TEST(Channel, DeadlineReportsTimedOut) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_EQ(rx.recv({}, deadline_after(5ms)).error(), WaitError::TimedOut);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(tx.send(2, {}, deadline_after(5ms)).error().reason, WaitError::TimedOut);
}

TEST(Channel, CancelWakesBlockedRecvAndSend) {
  auto [tx, rx] = channel<int>(1);
  CancellationToken token;
  {
    auto c = cancel_soon(token);
    EXPECT_EQ(rx.recv(token, deadline_after(10s)).error(), WaitError::Cancelled);
  }
  ASSERT_TRUE(tx.send(1));
  CancellationToken token2;
  auto c = cancel_soon(token2);
  auto r = tx.send(2, token2, deadline_after(10s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, WaitError::Cancelled);
  EXPECT_EQ(r.error().value, 2);
}

// A send may wake a receiver whose token was just cancelled; the item must
// still reach the live receiver. The slow callback holds the cancel midway:
// the flag is set but the cancelled receiver's own wake-up has not run.
TEST(Channel, CancelledReceiverPassesWakeUpOn) {
  auto [tx, rx] = channel<int>(8);
  CancellationToken token;
  std::latch cancelling(1);
  auto hold = token.on_cancel([&] {
    cancelling.count_down();
    std::this_thread::sleep_for(50ms);
  });
  std::jthread cancelled([&, rx = rx]() mutable { EXPECT_EQ(rx.recv(token).error(), WaitError::Cancelled); });
  std::jthread live([&, rx = rx]() mutable { EXPECT_EQ(rx.recv({}, deadline_after(10s)), 5); });
  std::this_thread::sleep_for(20ms);
  std::jthread canceller([&] { token.cancel(); });
  cancelling.wait();
  ASSERT_TRUE(tx.send(5));
}

TEST(Channel, ManySendersManyReceiversLoseNothing) {
  constexpr int kSenders = 8;
  constexpr int kItems = 10'000;
  auto [tx, rx] = channel<std::int64_t>(16);
  std::atomic<std::int64_t> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, rx = rx]() mutable {
        while (auto v = rx.recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([s, tx = tx] {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(std::int64_t{s} * kItems + i));
      });
    }
    { auto last = std::move(tx); }
    { auto last = std::move(rx); }
  }
  constexpr std::int64_t n = std::int64_t{kSenders} * kItems;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

}  // namespace
}  // namespace nuvex::base
