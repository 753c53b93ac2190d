#include "cron/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/time.hpp"

namespace nuvex::cron {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or the deadline passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds deadline = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

TEST(CronSchedulerTest, FiresOnceForEachMatchingSecondOfTheClock) {
  auto clock = std::make_shared<ManualClock>(*base::parse_rfc3339("2026-01-01T00:00:00Z"));
  CronScheduler scheduler(clock);
  std::atomic<int> every_second{0};
  std::atomic<int> every_ten{0};
  const std::string a = scheduler.add(*CronExpression::parse("* * * * * *"), [&] { ++every_second; });
  ASSERT_TRUE(scheduler.add("*/10 * * * * *", [&] { ++every_ten; }).has_value());
  EXPECT_EQ(a.size(), 36u);
  scheduler.start();

  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(every_second.load(), 0) << "nothing is due before the clock moves";
  for (int i = 1; i <= 10; ++i) {
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return every_second.load() == i; })) << i;
  }
  EXPECT_TRUE(eventually([&] { return every_ten.load() == 1; }));

  ASSERT_TRUE(scheduler.remove(a).has_value());
  EXPECT_FALSE(scheduler.remove(a).has_value());
  clock->advance(10s);
  EXPECT_TRUE(eventually([&] { return every_ten.load() == 2; }));
  EXPECT_EQ(every_second.load(), 10);
  EXPECT_EQ(scheduler.task_count(), 1u);
}

TEST(CronSchedulerTest, JumpOfTheClockFiresOnceNotForEveryMissedTime) {
  auto clock = std::make_shared<ManualClock>(*base::parse_rfc3339("2026-01-01T00:00:00Z"));
  CronScheduler scheduler(clock);
  std::atomic<int> fired{0};
  scheduler.add(*CronExpression::parse("* * * * * *"), [&] { ++fired; });
  scheduler.start();
  clock->advance(1h);
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 1);
}

TEST(CronSchedulerTest, LongActionDelaysNeitherItsNextFiringNorOtherTasks) {
  auto clock = std::make_shared<ManualClock>(*base::parse_rfc3339("2026-01-01T00:00:00Z"));
  CronScheduler scheduler(clock);
  std::atomic<bool> release{false};
  std::atomic<int> slow_started{0};
  std::atomic<int> quick{0};
  scheduler.add(*CronExpression::parse("* * * * * *"), [&] {
    ++slow_started;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  scheduler.add(*CronExpression::parse("* * * * * *"), [&] { ++quick; });
  scheduler.start();
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return quick.load() == 1 && slow_started.load() == 1; }));
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return quick.load() == 2 && slow_started.load() == 2; }));
  EXPECT_EQ(scheduler.running_actions(), 2u);
  release = true;
  EXPECT_TRUE(eventually([&] { return scheduler.running_actions() == 0; }));
}

TEST(CronSchedulerTest, TasksAddedAfterStartFireOnTheSystemClock) {
  CronScheduler scheduler;
  scheduler.start();
  std::atomic<int> fired{0};
  scheduler.add(*CronExpression::parse("* * * * * *"), [&] { ++fired; });
  EXPECT_TRUE(eventually([&] { return fired.load() >= 2; }, 5000ms));
}

}  // namespace
}  // namespace nuvex::cron
