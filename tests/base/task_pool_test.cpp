#include "base/task_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;

TEST(Spawn, JoinReturnsTheTaskResult) {
  auto h = spawn([] { return std::make_unique<std::string>("result"); });
  EXPECT_EQ(*h.join(), "result");

  std::atomic<bool> ran{false};
  spawn([&] { ran = true; }).join();
  EXPECT_TRUE(ran);
}

TEST(Spawn, DetachedTaskStillRuns) {
  auto [tx, rx] = channel<int>(1);
  spawn([tx = tx] { (void)tx.send(1); }).detach();
  EXPECT_EQ(rx.recv({}, deadline_after(10s)), 1);
}

// More tasks than cores, each blocked until a task spawned after it runs:
// a fixed-size pool would deadlock here.
TEST(Spawn, TasksMayWaitOnTasksTheySpawn) {
  const int n = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<JoinHandle<int>> outer;
  for (int i = 0; i < n; ++i) {
    outer.push_back(spawn([i] {
      auto [tx, rx] = channel<int>(1);
      auto inner = spawn([i, tx = tx] { (void)tx.send(i); return i * 2; });
      auto got = rx.recv({}, deadline_after(10s));
      return got ? inner.join() + *got : -1;
    }));
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(outer[i].join(), 3 * i);
}

// Submitters on many threads at once, each handing out short tasks one
// after another, so idle workers are picked and woken while others go idle:
// a hand-off that is lost leaves its task unrun and its join timing out.
TEST(Spawn, EveryTaskRunsUnderConcurrentSubmitters) {
  constexpr int kSubmitters = 32;
  constexpr int kTasks = 300;
  std::atomic<int> ran{0};
  std::atomic<int> lost{0};
  std::vector<JoinHandle<void>> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.push_back(spawn([&] {
      for (int t = 0; t < kTasks; ++t) {
        auto h = spawn([&] { ran.fetch_add(1); });
        if (!h.join({}, deadline_after(10s))) lost.fetch_add(1);
      }
    }));
  }
  for (auto& h : submitters) h.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(ran.load(), kSubmitters * kTasks);
}

// A const capture is copied, not emptied, when the task is moved, so only
// destroying the task itself lets it go before the result is sent. The
// capture's deleter looks whether the result is there yet.
TEST(Spawn, AConstCaptureIsGoneBeforeTheResultIsSent) {
  auto [start_tx, start_rx] = channel<int>(1);
  auto [freed_tx, freed_rx] = channel<bool>(1);
  std::optional<JoinHandle<int>> handle;
  {
    const std::shared_ptr<int> held(new int(7), [&handle, freed_tx = freed_tx](int* p) {
      delete p;
      (void)freed_tx.send(handle->join({}, Clock::now()).has_value());
    });
    handle = spawn([held, rx = start_rx]() mutable { return rx.recv({}, deadline_after(10s)) ? *held : -1; });
  }
  ASSERT_TRUE(start_tx.send(1));
  ASSERT_EQ(freed_rx.recv({}, deadline_after(10s)), false);
  EXPECT_EQ(handle->join(), 7);
}

TEST(Spawn, JoinWithTokenGivesUpWithoutStoppingTheTask) {
  auto [release_tx, release_rx] = channel<int>(1);
  auto h = spawn([rx = release_rx]() mutable { return rx.recv({}, deadline_after(10s)).value_or(-1); });
  CancellationToken token;
  token.cancel();
  EXPECT_EQ(h.join(token).error(), WaitError::Cancelled);
  EXPECT_EQ(h.join({}, deadline_after(5ms)).error(), WaitError::TimedOut);
  ASSERT_TRUE(release_tx.send(4));
  EXPECT_EQ(h.join(), 4);
}

// When the system refuses further threads (here a process limit of two for
// a user of its own, in a fresh copy of this test binary), spawned tasks
// wait for a worker instead of ending the process.
TEST(Spawn, TasksStillRunWhenTheSystemRefusesThreads) {
  constexpr int kTasks = 40;
  if (std::getenv("NUVEX_TASK_POOL_CHILD")) {
    const uid_t user = 60000 + static_cast<uid_t>(::getpid() % 5000);
    const rlimit two{2, 2};
    if (::setgid(user) != 0 || ::setuid(user) != 0 || ::setrlimit(RLIMIT_NPROC, &two) != 0) ::_exit(3);
    std::atomic<int> ran{0};
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < kTasks; ++i)
      handles.push_back(spawn([&ran] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      }));
    for (auto& h : handles)
      if (!h.join({}, deadline_after(20s))) ::_exit(4);
    ::_exit(ran == kTasks ? 0 : 5);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs a user of its own to limit";
  const std::string filter = "--gtest_filter=Spawn.TasksStillRunWhenTheSystemRefusesThreads";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("NUVEX_TASK_POOL_CHILD", "1", 1);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nuvex::base
