#include "cli/commands/review/orchestrator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::review {
namespace {

// A stand-in for this program's `run` that answers as its script says.
class FakeChild : public ::testing::Test {
 protected:
  ChildLaunch launch(const std::string& script) {
    ChildLaunch l;
    l.program = fakes::write_script(dir_ / "child", "#!/bin/sh\n" + script);
    l.mode = "smart_approve";
    return l;
  }
  fakes::TempDir dir_;
};

TEST_F(FakeChild, GetsTheRunContractTheModeAndThePrompt) {
  // The answer quotes what the child was given.
  auto l = launch(
      "prompt=$(cat)\n"
      "printf '{\"findings\":[{\"summary\":\"%s|%s|%s\"}]}' \"$NUVEX_MODE\" \"$*\" \"$prompt\"\n");
  auto got = run_subprocess_for_findings(l, "main:a.txt", "review this", std::string("openai"), std::string("m2"), 7);
  ASSERT_TRUE(got) << got.error().full_message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].summary,
            "smart_approve|run --no-session --quiet --no-profile -i - --provider openai --model m2 --max-turns 7|"
            "review this");
  EXPECT_EQ(
      child_arguments(std::nullopt, std::nullopt, 25),
      (std::vector<std::string>{"run", "--no-session", "--quiet", "--no-profile", "-i", "-", "--max-turns", "25"}));
}

TEST_F(FakeChild, AChildThatWritesBeforeReadingCannotStallTheWriter) {
  // A megabyte out before a megabyte in: writing the whole prompt first
  // would wait on a child that waits on its full output pipe.
  auto l = launch("head -c 1048576 /dev/zero | tr '\\000' ' '\ncat >/dev/null\necho '{\"findings\":[]}'\n");
  auto got = run_subprocess_for_findings(l, "check 'big'", std::string(1 << 20, 'p'), std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(got) << got.error().full_message();
  EXPECT_TRUE(got->empty());
}

TEST_F(FakeChild, FailuresNameTheChild) {
  struct Case {
    std::string script;
    std::string want;
  };
  const std::string long_err(600, 'e');
  const Case cases[] = {
      {"cat >/dev/null; printf '%s' '"
       "\xc3\xa9"
       "' >&2; exit 2",
       "check 'x' subprocess exited with status exit status: 2: \xc3\xa9"},
      {"cat >/dev/null; printf '" + long_err + "' >&2; exit 3",
       "check 'x' subprocess exited with status exit status: 3: " + std::string(500, 'e') + "\u2026"},
      {"cat >/dev/null; kill -9 $$", "check 'x' subprocess exited with status signal: 9 (SIGKILL): "},
      {"cat >/dev/null; echo 'no json'", "parse check JSON: no json"},
  };
  for (const auto& c : cases) {
    auto got = run_subprocess_for_findings(launch(c.script), "check 'x'", "p", std::nullopt, std::nullopt, 1);
    ASSERT_FALSE(got) << c.script;
    EXPECT_EQ(got.error().message(), c.want) << c.script;
  }
  ChildLaunch missing;
  missing.program = dir_ / "nowhere";
  auto got = run_subprocess_for_findings(missing, "main:a", "p", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "spawn subprocess for main:a");
}

TEST_F(FakeChild, TheTimeLimitAndTheReviewsEndKillTheChild) {
  auto l = launch("exec sleep 30\n");
  l.timeout = std::chrono::seconds(1);
  auto timed_out = run_subprocess_for_findings(l, "check 'slow'", "p", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "check 'slow' subprocess timed out after 1s");

  l.timeout = kDefaultChildTimeout;
  l.cancel.cancel();
  auto cancelled = run_subprocess_for_findings(l, "check 'slow'", "p", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "check 'slow' subprocess killed: the review was interrupted");
}

TEST(ChildLaunchSettings, ModeAndTimeLimitComeFromTheSettings) {
  fakes::SettingsRoot root({"NUVEX_MODE", "NUVEX_REVIEW_CHILD_TIMEOUT_SECS"});
  auto plain = child_launch_from_settings(false, {});
  ASSERT_TRUE(plain) << plain.error().full_message();
  EXPECT_EQ(plain->program, "/proc/self/exe");
  EXPECT_EQ(plain->mode, "auto");
  EXPECT_EQ(plain->timeout, std::chrono::seconds(600));
  {
    // A mode that cannot be read may have meant an approval mode.
    testing::ScopedEnv mode("NUVEX_MODE", "bogus");
    testing::ScopedEnv limit("NUVEX_REVIEW_CHILD_TIMEOUT_SECS", "5");
    auto set = child_launch_from_settings(true, {});
    ASSERT_TRUE(set) << set.error().full_message();
    EXPECT_EQ(set->mode, "approve");
    EXPECT_EQ(set->timeout, std::chrono::seconds(5));
    EXPECT_TRUE(set->quiet);
  }
  for (const char* bad : {"0", "soon", "-3"}) {
    testing::ScopedEnv limit("NUVEX_REVIEW_CHILD_TIMEOUT_SECS", bad);
    auto refused = child_launch_from_settings(false, {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().message().starts_with("NUVEX_REVIEW_CHILD_TIMEOUT_SECS must be a positive number"))
        << refused.error().message();
  }
}

}  // namespace
}  // namespace nuvex::cli::review
