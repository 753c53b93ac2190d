#include "base/process_cpu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/child.hpp"

namespace nuvex::base {
namespace {

using namespace std::chrono_literals;

// Reads until `line` has come, or the output ends.
bool read_until(int fd, const std::string& line) {
  std::string seen;
  char buf[256];
  while (seen.find(line) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A member that computed and was reaped by another member stays counted,
// and a group whose members only sleep uses nothing more.
TEST(GroupCpuTime, CountsWhatMembersUsedAndStaysStillWhileTheyOnlySleep) {
  auto child = Child::spawn(
      {.program = "/bin/sh",
       .args = {"-c", "sh -c 'while :; do :; done' & spin=$!; sleep 0.5; kill $spin; wait $spin; echo ready; sleep 30"}});
  ASSERT_TRUE(child.has_value()) << child.error().full_message();
  const Fd out = child->take_stdout();
  ASSERT_TRUE(read_until(out.get(), "ready\n"));
  // The start of the last sleep is over by then.
  std::this_thread::sleep_for(200ms);
  GroupCpuClock clock(child->pid());
  const auto used = clock.used();
  ASSERT_TRUE(used.has_value());
  EXPECT_GE(*used, 100ms) << "the reaped member's time was lost";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clock.used(), used) << "a sleeping group used CPU time";
  child->kill_group();
}

// Later looks read only the members they know and processes new since the
// look before: a member that starts after the first look, and computes
// while it runs, is counted.
TEST(GroupCpuTime, AMemberStartedAfterTheFirstLookIsCounted) {
  auto child = Child::spawn({.program = "/bin/sh",
                             .args = {"-c", "read go; sh -c 'while :; do :; done' & echo spinning; sleep 30"}});
  ASSERT_TRUE(child.has_value()) << child.error().full_message();
  const Fd in = child->take_stdin();
  const Fd out = child->take_stdout();
  GroupCpuClock clock(child->pid());
  const auto before = clock.used();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(::write(in.get(), "go\n", 3), 3);
  ASSERT_TRUE(read_until(out.get(), "spinning\n"));
  std::this_thread::sleep_for(500ms);
  const auto after = clock.used();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after - *before, 50ms) << "the new member was not looked at";
  child->kill_group();
}

TEST(GroupCpuTime, IsNothingForAGroupWithoutMembers) {
  // Process ids stay below 2^22 on Linux.
  GroupCpuClock clock(pid_t{1} << 23);
  EXPECT_EQ(clock.used(), std::chrono::nanoseconds::zero());
  EXPECT_EQ(clock.used(), std::chrono::nanoseconds::zero());
}

}  // namespace
}  // namespace nuvex::base
