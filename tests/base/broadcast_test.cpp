#include "base/broadcast.hpp"

#include <gtest/gtest.h>

namespace nuvex::base {
namespace {

// The next item as text: the number, "lagged" or "closed".
std::string next(BroadcastReceiver<int>& rx) {
  auto got = rx.recv();
  if (!got) return got.error() == WaitError::Closed ? "closed" : "other";
  if (std::holds_alternative<Lagged>(*got)) return "lagged";
  return std::to_string(std::get<int>(*got));
}

TEST(Broadcast, ASlowListenerLosesTheOldestOnceAndOthersKeepEverything) {
  BroadcastSender<int> tx(3);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  tx.publish(1);
  EXPECT_EQ(next(fast), "1");
  tx.publish(2);
  EXPECT_EQ(next(fast), "2");
  for (int i = 3; i <= 6; ++i) tx.publish(i);
  // Room for three: 1, 2 and 3 are gone for the slow one, which hears of it once.
  for (const char* want : {"lagged", "4", "5", "6"}) EXPECT_EQ(next(slow), want);
  for (const char* want : {"lagged", "4", "5", "6"}) EXPECT_EQ(next(fast), want);
  auto late = tx.subscribe();
  tx.publish(7);
  { BroadcastSender<int> gone = std::move(tx); }
  // What was published before the last publisher went is still delivered.
  for (auto* rx : {&late, &slow, &fast}) {
    EXPECT_EQ(next(*rx), "7");
    EXPECT_EQ(next(*rx), "closed");
  }
}

TEST(Broadcast, AListenerHoldingMoreThanTheWeightBoundLosesTheOldest) {
  BroadcastSender<int> tx(256, 100);
  auto slow = tx.subscribe();
  for (int i = 1; i <= 5; ++i) tx.publish(i, 40);
  for (const char* want : {"lagged", "4", "5"}) EXPECT_EQ(next(slow), want);
  // One item heavier than the bound alone still goes through.
  tx.publish(6, 1000);
  EXPECT_EQ(next(slow), "6");
  tx.publish(7, 60);
  tx.publish(8, 40);
  for (const char* want : {"7", "8"}) EXPECT_EQ(next(slow), want);
}

}  // namespace
}  // namespace nuvex::base
