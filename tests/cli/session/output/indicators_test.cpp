#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cli/session/output/attention.hpp"
#include "cli/session/output/mcp_spinners.hpp"
#include "cli/session/output/status_hook.hpp"
#include "cli/session/output/thinking.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "render_test_support.hpp"

namespace nuvex::cli::output {
namespace {

using render_testing::CaptureFd;
using render_testing::PtyStdout;

term::DrawTarget hidden_target() { return term::DrawTarget{-1, false, false}; }

TEST(McpSpinnersTest, RollingWindowKeepsTheLastThreeLines) {
  McpSpinners spinners(hidden_target());
  spinners.log_shell_output({"l1", "l2", "l3", "l4", "l5"}, 3);
  ASSERT_TRUE(spinners.log_spinner().has_value());
  EXPECT_EQ(spinners.log_spinner()->message(), "l3\n  l4\n  l5");
  spinners.log_shell_output({"l6"}, 3);
  EXPECT_EQ(spinners.log_spinner()->message(), "l4\n  l5\n  l6");
  EXPECT_EQ(spinners.log_lines().size(), 3u);
  EXPECT_TRUE(spinners.log_spinner()->is_ticking());

  spinners.hide();
  EXPECT_TRUE(spinners.log_lines().empty());
  EXPECT_FALSE(spinners.log_spinner()->is_ticking());
  spinners.log_shell_output({}, 3);  // nothing to show: the message stays
  EXPECT_EQ(spinners.log_spinner()->message(), "l4\n  l5\n  l6");
  spinners.log("plain \x1b]0;x\a log");
  EXPECT_EQ(spinners.log_spinner()->message(), "plain  log");
  // Shell lines come cleaned and styled by the session; their styles stay.
  std::string styled = term::paint(term::Style{}.red(), "stderr line");
  spinners.log_shell_output({styled}, 3);
  EXPECT_EQ(spinners.log_spinner()->message(), styled);
}

TEST(McpSpinnersTest, ProgressIsCountedInHundredths) {
  McpSpinners spinners(hidden_target());
  spinners.update("half", 0.5, 1.0, "working");
  const auto& half = spinners.bars().at("half");
  EXPECT_EQ(half.position(), 50u);
  EXPECT_EQ(half.length(), 100u);
  EXPECT_EQ(half.message(), "working");
  EXPECT_TRUE(half.render().ends_with("  50/100 working")) << half.render();

  spinners.update("half", -3, 2.0, std::nullopt);  // the bar keeps its length; negative is 0
  EXPECT_EQ(half.position(), 0u);
  EXPECT_EQ(half.length(), 100u);
  EXPECT_EQ(half.message(), "working");

  spinners.update("five", 1.25, 5.0, std::nullopt);
  EXPECT_EQ(spinners.bars().at("five").length(), 500u);
  EXPECT_EQ(spinners.bars().at("five").position(), 125u);

  spinners.update("open", 3, std::nullopt, "step");
  spinners.update("open", 4, 10.0, std::nullopt);
  EXPECT_FALSE(spinners.bars().at("open").length().has_value());
  EXPECT_EQ(spinners.bars().at("open").position(), 400u);

  EXPECT_EQ(progress_hundredths(std::nan("")), 0u);
  EXPECT_EQ(progress_hundredths(0.255), 25u);

  spinners.hide();
  EXPECT_EQ(spinners.bars().size(), 3u);  // hiding keeps the bars
}

TEST(McpSpinnersTest, DrawsTheWindowOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  {
    McpSpinners spinners(term::DrawTarget::fd_target(slave, false));
    spinners.log_shell_output({"a", "b"}, 3);
    spinners.hide();
  }
  std::string drawn;
  char buf[4096];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) drawn.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  ::close(slave);
  EXPECT_TRUE(drawn.starts_with("⠋ a\n  b")) << drawn;
  EXPECT_TRUE(drawn.ends_with("\r\x1b[1A\x1b[J")) << drawn;  // hide erases both lines
}

TEST(ThinkingPhrases, TableOfTwoHundredEight) {
  const auto& phrases = thinking_phrases();
  std::set<std::string_view> own(phrases.begin(), phrases.begin() + 40);
  EXPECT_EQ(own.size(), 40u);
  for (std::size_t i = 40; i < phrases.size(); ++i) EXPECT_FALSE(own.contains(phrases[i])) << phrases[i];
  EXPECT_EQ(phrases[40], "Consulting the digital oracle");
  EXPECT_EQ(phrases[147], "Validating virtual vectors");
  EXPECT_EQ(phrases[168], "Validating virtual vectors");
  EXPECT_EQ(phrases[149], "Examining electron echoes");
  EXPECT_EQ(phrases[169], "Examining electron echoes");
  EXPECT_EQ(phrases[207], "Scanning neural pathways");
  std::set<std::string_view> all(phrases.begin(), phrases.end());
  EXPECT_EQ(all.size(), 206u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(all.contains(get_random_thinking_message()));
}

class IndicatorSettingsTest : public fakes::SettingsRootTest {
 protected:
  IndicatorSettingsTest() : fakes::SettingsRootTest({"NUVEX_CLI_BELL", "NUVEX_STATUS_HOOK"}) {}
};

TEST_F(IndicatorSettingsTest, ThinkingIndicatorOnlyOnATerminal) {
  {
    CaptureFd capture(STDOUT_FILENO);
    show_thinking();
    EXPECT_FALSE(is_showing_thinking());
    EXPECT_EQ(capture.take(), "");
  }
  ASSERT_TRUE(config::Config::global().set_param("RANDOM_THINKING_MESSAGES", false).has_value());
  PtyStdout pty;
  show_thinking();
  EXPECT_TRUE(is_showing_thinking());
  show_thinking();  // restarts
  set_thinking_message("renamed");
  EXPECT_TRUE(is_showing_thinking());
  // Another thread has an indicator of its own.
  bool other = true;
  std::thread([&] { other = is_showing_thinking(); }).join();
  EXPECT_FALSE(other);
  hide_thinking();
  EXPECT_FALSE(is_showing_thinking());
  hide_thinking();
  EXPECT_EQ(pty.take(), "");  // the spinner draws on standard error, never here
}

TEST_F(IndicatorSettingsTest, BellRingsOnlyOnATerminalWhenEnabled) {
  {
    PtyStdout pty;
    emit_attention_bell();
    EXPECT_EQ(pty.take(), "");
  }
  testing::ScopedEnv bell("NUVEX_CLI_BELL", "true");
  {
    CaptureFd capture(STDOUT_FILENO);
    emit_attention_bell();
    EXPECT_EQ(capture.take(), "");
  }
  PtyStdout pty;
  emit_attention_bell();
  EXPECT_EQ(pty.take(), "\a");
}

TEST_F(IndicatorSettingsTest, StatusHookRunsThroughShWithNullStdio) {
  fakes::TempDir dir("status-hook");
  auto log = dir.path() / "hook.log";
  auto script = dir.path() / "hook.sh";
  std::ofstream(script)
      << "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
      << "echo \"$* $in $out $err\" >> '" << log.native() << "'\necho to-stdout\n";
  run_status_hook("waiting");  // unset: nothing runs

  testing::ScopedEnv hook("NUVEX_STATUS_HOOK", ("sh " + script.native() + " first arg").c_str());
  run_status_hook("waiting");
  std::string text;
  // A guard against a hang, not a measurement: the hook runs on a detached thread.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (text.ends_with("\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text, "first arg waiting /dev/null /dev/null /dev/null\n");
}

TEST(ExtensionLoadingLines, FailuresAndStatus) {
  CaptureFd capture(STDERR_FILENO);
  show_loading_extensions_background();
  show_waiting_for_extensions();
  show_extension_failures({});
  show_extension_failures({{std::nullopt, base::Error("timed out")}, {"git", base::Error("no such file\x1b[2J")}});
  show_extensions_ready();
  EXPECT_EQ(capture.take(),
            "  ⏳ loading extensions in background...\n"
            "  ⏳ waiting for extensions to finish loading...\n"
            "  ⚠ Failed to start extensions (timed out)\n"
            "  ⚠ Failed to start extension 'git' (no such file), continuing without it\n"
            "    Hint: ask nuvex to help debug the 'git' extension\n"
            "  ✓ extensions ready\n");
}

}  // namespace
}  // namespace nuvex::cli::output
