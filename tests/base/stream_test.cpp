#include "base/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/oneshot.hpp"

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;

std::vector<int> drain(Stream<int>& s) {
  std::vector<int> out;
  while (auto v = s.next()) out.push_back(*v);
  return out;
}

TEST(Stream, FromVectorYieldsItemsInOrderThenEnds) {
  auto s = Stream<std::string>::from_vector({"a", "b"});
  EXPECT_EQ(s.next(), "a");
  EXPECT_EQ(s.next(), "b");
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_EQ(s.next(), std::nullopt);
}

TEST(Stream, FromProducerEndsWhenProducerReturns) {
  auto s = Stream<int>::from_producer([](Sink<int>& sink) {
    for (int i = 0; i < 100; ++i)
      if (!sink.send(i)) return;
  });
  auto items = drain(s);
  ASSERT_EQ(items.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(items[i], i);
}

TEST(Stream, CancelWakesNextWithoutEndingTheStream) {
  auto [release_tx, release_rx] = oneshot<int>();
  auto s = Stream<int>::from_producer([rx = std::move(release_rx)](Sink<int>& sink) mutable {
    if (rx.recv(sink.token())) sink.send(1);
  });
  CancellationToken token;
  std::jthread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(s.next(token), std::nullopt);
  EXPECT_TRUE(token.is_cancelled());

  ASSERT_TRUE(release_tx.send(0));
  EXPECT_EQ(s.next(), 1);
  EXPECT_EQ(s.next(), std::nullopt);
}

// The producer fills the buffer and blocks; dropping the stream must unblock
// it and tell it to stop, without the destructor waiting on it.
TEST(Stream, DroppingTheStreamReleasesABlockedProducer) {
  auto [done_tx, done_rx] = oneshot<bool>();
  auto [full_tx, full_rx] = oneshot<int>();
  {
    auto s = Stream<int>::from_producer(
        [done = std::move(done_tx), full = std::move(full_tx)](Sink<int>& sink) mutable {
          int sent = 0;
          while (sent < 2) sink.send(sent++);  // fills the buffer of 2
          full.send(sent);
          bool refused = !sink.send(sent);  // blocks until the stream is gone
          done.send(refused && sink.token().is_cancelled());
        },
        2);
    EXPECT_EQ(full_rx.recv({}, deadline_after(10s)), 2);
  }
  EXPECT_EQ(done_rx.recv({}, deadline_after(10s)), true);
}

// A producer that ignores its sink entirely must not hold up the consumer.
TEST(Stream, DroppingDoesNotWaitForAStuckProducer) {
  auto [release_tx, release_rx] = oneshot<int>();
  auto [done_tx, done_rx] = oneshot<int>();
  {
    auto s = Stream<int>::from_producer(
        [release = std::move(release_rx), done = std::move(done_tx)](Sink<int>&) mutable {
          (void)release.recv();
          done.send(1);
        });
  }
  ASSERT_TRUE(release_tx.send(0));
  EXPECT_EQ(done_rx.recv({}, deadline_after(10s)), 1);
}

}  // namespace
}  // namespace nuvex::base
