#include "base/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversOneValueAcrossThreads) {
  auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
  std::jthread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("done")));
    EXPECT_FALSE(tx.send(std::make_unique<std::string>("again")));
  });
  auto v = rx.recv({}, deadline_after(10s));
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, "done");
  EXPECT_EQ(rx.recv().error(), WaitError::Closed);  // taken already
}

TEST(Oneshot, SenderDroppedUnsentIsClosed) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), TryError::Empty);
  std::jthread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv({}, deadline_after(10s)).error(), WaitError::Closed);
  EXPECT_EQ(rx.try_recv().error(), TryError::Closed);
}

TEST(Oneshot, ValueSurvivesSenderDrop) {
  auto [tx, rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(7));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(Oneshot, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancelAndDeadlineAreReportedApart) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.recv({}, deadline_after(5ms)).error(), WaitError::TimedOut);

  CancellationToken token;
  std::jthread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(rx.recv(token, deadline_after(10s)).error(), WaitError::Cancelled);

  ASSERT_TRUE(tx.send(3));  // an abandoned wait leaves the value for a later one
  EXPECT_EQ(rx.recv(), 3);
}

}  // namespace
}  // namespace nuvex::base
