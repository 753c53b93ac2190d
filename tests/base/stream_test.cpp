#include "base/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

TEST(StreamMerge, TakesFromBothSidesInTurnAndEndsWhenBothAreDrained) {
  auto [a_tx, a_rx] = channel<int>(8);
  auto [b_tx, b_rx] = channel<int>(8);
  for (int v : {1, 2, 3}) ASSERT_TRUE(a_tx.try_send(v));
  for (int v : {10, 20}) ASSERT_TRUE(b_tx.try_send(v));
  a_tx.close();
  { auto gone = std::move(b_tx); }
  auto s = Stream<int>::merge_alternating(std::move(a_rx), std::move(b_rx));
  EXPECT_EQ(drain(s), (std::vector<int>{1, 10, 2, 20, 3}));
  EXPECT_EQ(s.next(), std::nullopt);
}

// Nothing waits for the open side while the other one has items, and the
// stream outlives the end of one side.
TEST(StreamMerge, WakesForWhicheverSideSends) {
  auto [a_tx, a_rx] = channel<int>(4);
  auto [b_tx, b_rx] = channel<int>(4);
  auto s = Stream<int>::merge_alternating(std::move(a_rx), std::move(b_rx));
  std::optional<Sender<int>> a(std::move(a_tx));
  std::optional<Sender<int>> b(std::move(b_tx));

  std::jthread late_b([&b] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(b->send(7));
    b.reset();
  });
  EXPECT_EQ(s.next(), 7);
  late_b.join();

  std::jthread late_a([&a] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(a->send(8));
    std::this_thread::sleep_for(20ms);
    a.reset();
  });
  EXPECT_EQ(s.next(), 8);
  EXPECT_EQ(s.next(), std::nullopt);
}

TEST(StreamMerge, LosesNothingFromTwoBusyProducers) {
  constexpr int kEach = 5000;
  auto [a_tx, a_rx] = channel<int>(2);
  auto [b_tx, b_rx] = channel<int>(2);
  auto s = Stream<int>::merge_alternating(std::move(a_rx), std::move(b_rx));
  std::jthread pa([tx = std::move(a_tx)] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::jthread pb([tx = std::move(b_tx)] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(kEach + i));
  });
  std::vector<int> next_of(2, 0);
  int count = 0;
  while (auto v = s.next()) {
    const int side = *v >= kEach ? 1 : 0;
    EXPECT_EQ(*v - side * kEach, next_of[side]++);  // each side in its own order
    ++count;
  }
  EXPECT_EQ(count, 2 * kEach);
}

TEST(StreamMerge, CancelWakesAWaitWithoutEndingTheStream) {
  auto [a_tx, a_rx] = channel<int>(4);
  auto [b_tx, b_rx] = channel<int>(4);
  auto s = Stream<int>::merge_alternating(std::move(a_rx), std::move(b_rx));
  CancellationToken token;
  std::jthread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(s.next(token), std::nullopt);
  ASSERT_TRUE(b_tx.send(3));
  EXPECT_EQ(s.next(token), std::nullopt);  // a cancelled caller gets nothing
  EXPECT_EQ(s.next(), 3);
}

// Streams read straight from channels can be read without waiting and
// report to a signal of the consumer's, which sees pushes and the end.
TEST(StreamReady, ChannelBackedStreamsTakeWhatIsThereAndSignalTheRest) {
  struct Case {
    const char* name;
    std::function<std::pair<Stream<int>, std::vector<Sender<int>>>()> make;
  };
  const std::vector<Case> cases = {
      {"receiver",
       [] {
         auto [tx, rx] = channel<int>(4);
         return std::pair{Stream<int>::from_receiver(std::move(rx)), std::vector<Sender<int>>{std::move(tx)}};
       }},
      {"merge",
       [] {
         auto [a_tx, a_rx] = channel<int>(4);
         auto [b_tx, b_rx] = channel<int>(4);
         return std::pair{Stream<int>::merge_alternating(std::move(a_rx), std::move(b_rx)),
                          std::vector<Sender<int>>{std::move(a_tx), std::move(b_tx)}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, senders] = c.make();
    ASSERT_TRUE(s.can_take_ready());
    auto signal = std::make_shared<ChannelSignal>();
    s.notify(signal);
    EXPECT_EQ(s.take_ready().error(), TryError::Empty);

    std::uint64_t seen = signal->sequence();
    for (std::size_t i = 0; i < senders.size(); ++i) ASSERT_TRUE(senders[i].send(static_cast<int>(i) + 1));
    EXPECT_NE(signal->sequence(), seen);
    EXPECT_EQ(s.take_ready(), 1);
    // The blocking side reads the same items.
    if (senders.size() > 1) {
      EXPECT_EQ(s.next(), 2);
    }
    EXPECT_EQ(s.take_ready().error(), TryError::Empty);

    seen = signal->sequence();
    senders.clear();
    EXPECT_NE(signal->sequence(), seen);
    EXPECT_EQ(s.take_ready().error(), TryError::Closed);
    EXPECT_EQ(s.next(), std::nullopt);
  }

  auto other = Stream<int>::from_vector({1});
  EXPECT_FALSE(other.can_take_ready());
  EXPECT_EQ(other.take_ready().error(), TryError::Empty);
  EXPECT_EQ(other.next(), 1);
}

}  // namespace
}  // namespace nuvex::base
