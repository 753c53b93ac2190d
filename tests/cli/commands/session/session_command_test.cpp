#include "cli/commands/session/session_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>

#include "fakes/scoped_env.hpp"

namespace nuvex::cli::commands::session {
namespace {

TEST(SessionCommandText, HomeIsShownAsTildeOnlyForWholeComponents) {
  nuvex::testing::ScopedEnv home("HOME", "/home/me");
  struct Case {
    const char* path;
    const char* shown;
  };
  for (const Case& c : {Case{"/home/me", "~/"}, Case{"/home/me/", "~/"}, Case{"/home/me/src/app", "~/src/app"},
                        Case{"/home/meow/x", "/home/meow/x"}, Case{"/srv/home/me", "/srv/home/me"},
                        Case{"relative/path", "relative/path"}}) {
    EXPECT_EQ(display_path_with_tilde(c.path), c.shown) << c.path;
  }
  nuvex::testing::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(display_path_with_tilde("/home/me/x"), "/home/me/x");
}

TEST(SessionCommandText, TimeTextShowsAFractionOnlyWhenThereIsOne) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(year(2025) / 9 / 21) + hours(14) + minutes(30) + seconds(22);
  EXPECT_EQ(time_text(base), "2025-09-21 14:30:22 UTC");
  EXPECT_EQ(time_text(base + milliseconds(250)), "2025-09-21 14:30:22.250 UTC");
  EXPECT_EQ(time_text(base + microseconds(1)), "2025-09-21 14:30:22.000001 UTC");
  EXPECT_EQ(time_text(base + nanoseconds(5)), "2025-09-21 14:30:22.000000005 UTC");
}

TEST(SessionCommandText, ClosedPipeEndsALineQuietly) {
  // The program ignores SIGPIPE from its start; so does this test.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto written = write_line_or_broken_pipe_ok(fds[1], "line");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_FALSE(*written);
  ::close(fds[1]);
  EXPECT_FALSE(write_line_or_broken_pipe_ok(-1, "line")) << "other write errors fail";
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace nuvex::cli::commands::session
