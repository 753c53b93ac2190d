#include "base/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ChangedReturnsOnlyTheNewestUnseenValue) {
  auto [tx, rx] = watch<std::string>("initial");
  EXPECT_EQ(rx.borrow(), "initial");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.changed({}, deadline_after(5ms)).error(), WaitError::TimedOut);

  tx.send("one");
  tx.send("two");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.changed(), "two");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.borrow(), "two");
}

TEST(Watch, ReceiversTrackWhatTheyHaveSeenIndependently) {
  auto [tx, rx] = watch(0);
  WatchReceiver<int> copy = rx;
  tx.send(1);
  EXPECT_EQ(rx.changed(), 1);
  EXPECT_TRUE(copy.has_changed());
  EXPECT_FALSE(tx.subscribe().has_changed());
}

TEST(Watch, WakesWaiterOnSend) {
  auto [tx, rx] = watch(0);
  std::jthread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(5);
  });
  EXPECT_EQ(rx.changed({}, deadline_after(10s)), 5);
}

TEST(Watch, SenderDropClosesAfterUnseenValue) {
  auto [tx, rx] = watch(0);
  tx.send(9);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.changed(), 9);
  EXPECT_EQ(rx.changed().error(), WaitError::Closed);
  EXPECT_EQ(rx.borrow(), 9);
}

TEST(Watch, CancelWakesChanged) {
  auto [tx, rx] = watch(0);
  CancellationToken token;
  std::jthread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(rx.changed(token, deadline_after(10s)).error(), WaitError::Cancelled);
}

}  // namespace
}  // namespace nuvex::base
