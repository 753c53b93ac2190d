// The runner of recipe commands: real `sh` children.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/process_failure.hpp"
#include "core/turn/retry.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::turn::retry {
namespace {

using namespace std::chrono_literals;
using types::SuccessCheck;

SuccessCheck shell(std::string command) { return {SuccessCheck::Type::Shell, std::move(command)}; }

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool logged(const base::log::Capture& capture, base::log::Level level, const std::string& message) {
  for (const auto& r : capture.records())
    if (r.level == level && r.message == message) return true;
  return false;
}

class ShellRunner : public fakes::SettingsRootTest {
 protected:
  ShellRunner() : SettingsRootTest({"NUVEX_RECIPE_RETRY_TIMEOUT_SECONDS", "NUVEX_RECIPE_ON_FAILURE_TIMEOUT_SECONDS"}) {
    context.working_dir = dir.path();
  }
  fakes::TempDir dir{"nuvex-retry-shell"};
  CommandContext context;
};

TEST_F(ShellRunner, RunsInTheWorkingDirectoryWithTheAddedEnvironmentAndNoInput) {
  context.env_remove = {"NUVEX_RETRY_TEST_SECRET"};
  ::setenv("NUVEX_RETRY_TEST_SECRET", "hidden", 1);
  auto r = execute_shell_command(
      R"sh(cat; echo out; printf '%s|%s|%s|%s' "$(pwd)" "$NUVEX_TERMINAL" "$AGENT" "${NUVEX_RETRY_TEST_SECRET-gone}" > seen)sh",
      10s, context);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stderr_tail, "");
  EXPECT_EQ(slurp(dir.path() / "seen"), std::filesystem::canonical(dir.path()).string() + "|1|nuvex|gone");
}

TEST_F(ShellRunner, KeepsOnlyTheLast8192BytesOfStandardError) {
  base::log::Capture capture;
  const std::array checks{shell("head -c 19996 /dev/zero | tr '\\0' a >&2; printf TAIL >&2; exit 1")};
  auto passed = execute_success_checks_with_timeout(checks, 10s, context);
  ASSERT_TRUE(passed) << passed.error().full_message();
  EXPECT_FALSE(*passed);
  const std::string tail = std::string(8188, 'a') + "TAIL";
  EXPECT_TRUE(logged(
      capture, base::log::Level::Warn,
      "Success check failed: command '" + checks[0].command + "' exited with status exit status: 1, stderr: " + tail));
}

TEST_F(ShellRunner, ChecksStopAtTheFirstFailure) {
  base::log::Capture capture;
  const std::array checks{shell("touch first"), shell("kill -9 $$"), shell("touch third")};
  auto passed = execute_success_checks_with_timeout(checks, 10s, context);
  ASSERT_TRUE(passed) << passed.error().full_message();
  EXPECT_FALSE(*passed);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "first"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "third"));
  EXPECT_TRUE(
      logged(capture, base::log::Level::Info, "Success check passed: command 'touch first' completed successfully"));
  EXPECT_TRUE(logged(capture, base::log::Level::Warn,
                     "Success check failed: command 'kill -9 $$' exited with status signal: 9 (SIGKILL), stderr: "));

  auto none = execute_success_checks_with_timeout({}, 10s, context);
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
}

TEST_F(ShellRunner, TimeOutKillsTheWholeProcessGroup) {
  base::log::Capture capture;
  // The background child holds no pipe of ours: only killing the group ends it.
  const std::string command = "sleep 60 >/dev/null 2>&1 & echo $$ > pgid; wait";
  const std::array checks{shell(command)};
  auto passed = execute_success_checks_with_timeout(checks, 1s, context);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), "Shell command timed out after 1s: " + command);
  EXPECT_TRUE(logged(capture, base::log::Level::Warn, "Shell command timed out after 1s: " + command));

  const pid_t pgid = std::stoi(slurp(dir.path() / "pgid"));
  EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(pgid); }));
}

TEST_F(ShellRunner, CancellationKillsTheWholeProcessGroup) {
  const std::filesystem::path pgid_file = dir.path() / "pgid";
  std::thread canceller([&] {
    const bool started = fakes::eventually([&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(pgid_file, ec);
      return !ec && size > 0;
    });
    if (started) context.token.cancel();
  });
  auto r = execute_shell_command("sleep 60 >/dev/null 2>&1 & echo $$ > pgid; wait", 60s, context);
  canceller.join();
  ASSERT_FALSE(r);
  const auto* kind = r.error().find<base::ProcessFailure>();
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(*kind, base::ProcessFailure::Cancelled);
  const pid_t pgid = std::stoi(slurp(pgid_file));
  EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(pgid); }));
}

TEST_F(ShellRunner, OnFailureCommandTexts) {
  base::log::Capture capture;
  auto ok = execute_on_failure_command_with_timeout("touch cleaned", 10s, context);
  ASSERT_TRUE(ok) << ok.error().full_message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cleaned"));
  EXPECT_TRUE(logged(capture, base::log::Level::Info, "Executing on_failure command with timeout 10s: touch cleaned"));
  EXPECT_TRUE(logged(capture, base::log::Level::Info, "On_failure command completed successfully: touch cleaned"));

  auto failed = execute_on_failure_command_with_timeout("echo broke >&2; exit 4", 10s, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "On_failure command failed: command 'echo broke >&2; exit 4' exited with status exit status: 4, stderr: "
            "broke\n");

  auto slow = execute_on_failure_command_with_timeout("sleep 60", 1s, context);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "On_failure command timed out after 1s: sleep 60");

  context.working_dir = dir.path() / "missing";
  auto unstartable = execute_on_failure_command_with_timeout("true", 10s, context);
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().message(), "No such file or directory (os error 2)");
}

TEST_F(ShellRunner, InvalidUtf8InStandardErrorIsReplaced) {
  auto failed = execute_on_failure_command_with_timeout(R"(printf 'bad \377 byte' >&2; exit 1)", 10s, context);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().ends_with("stderr: bad \xEF\xBF\xBD byte")) << failed.error().message();
}

TEST_F(ShellRunner, TimeoutsComeFromTheBlockThenTheSettingsThenTheDefaults) {
  types::RetryConfig block;
  block.max_retries = 1;
  EXPECT_EQ(get_retry_timeout(block), 300s);
  EXPECT_EQ(get_on_failure_timeout(block), 600s);
  {
    testing::ScopedEnv retry("NUVEX_RECIPE_RETRY_TIMEOUT_SECONDS", "5");
    testing::ScopedEnv on_failure("NUVEX_RECIPE_ON_FAILURE_TIMEOUT_SECONDS", "7");
    EXPECT_EQ(get_retry_timeout(block), 5s);
    EXPECT_EQ(get_on_failure_timeout(block), 7s);
    block.timeout_seconds = 11;
    block.on_failure_timeout_seconds = 13;
    EXPECT_EQ(get_retry_timeout(block), 11s);
    EXPECT_EQ(get_on_failure_timeout(block), 13s);
  }
  block.timeout_seconds.reset();
  testing::ScopedEnv unreadable("NUVEX_RECIPE_RETRY_TIMEOUT_SECONDS", "soon");
  EXPECT_EQ(get_retry_timeout(block), 300s);
}

TEST_F(ShellRunner, ARefusedCommandDoesNotRun) {
  context.approve = [](const std::string& command) -> base::Result<void> {
    if (command.starts_with("touch allowed")) return {};
    return base::fail("no: " + command);
  };
  const std::array checks{shell("touch allowed"), shell("touch refused")};
  auto passed = execute_success_checks_with_timeout(checks, 10s, context);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), "no: touch refused");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "allowed"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "refused"));
}

}  // namespace
}  // namespace nuvex::turn::retry
