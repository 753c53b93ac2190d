// Reading inputs at a real terminal: the prompt and its hints, Ctrl-C,
// the newline key, pastes and commands, through the session input driver.

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/pty.hpp"
#include "fakes/temp_dir.hpp"
#include "term/history.hpp"

namespace nuvex::cli {
namespace {

namespace keys {
constexpr const char* Enter = "\r";
constexpr const char* CtrlC = "\x03";
constexpr const char* CtrlD = "\x04";
constexpr const char* CtrlJ = "\n";
constexpr const char* CtrlK = "\x0b";
std::string paste(std::string_view text) { return "\x1b[200~" + std::string(text) + "\x1b[201~"; }
}  // namespace keys

std::string message(std::string_view text) { return "message:" + term::History::encode_entry(text); }

class InputRun {
 public:
  explicit InputRun(std::vector<std::pair<std::string, std::string>> env = {}, std::vector<std::string> args = {})
      : results_(dir_.path() / "results"), pty_(options(std::move(env), std::move(args))) {}

  fakes::PtyProcess& pty() { return pty_; }
  // Waits for the next read to start (the editor turns bracketed paste on
  // as it takes the terminal) and draw its prompt; keys sent before that
  // would reach a terminal that is not in raw mode.
  bool prompt() { return pty_.expect("\x1b[?2004h") && pty_.expect("> "); }

  // The records, once the driver has ended.
  std::vector<std::string> finish() {
    auto status = pty_.wait();
    std::vector<std::string> lines;
    if (std::filesystem::exists(results_)) {
      std::istringstream in(fakes::read_file(results_));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    if (!status) lines.emplace_back("<driver did not end>");
    if (!lines.empty() && lines.back() == "done") lines.pop_back();
    return lines;
  }

 private:
  fakes::PtyProcess::Options options(std::vector<std::pair<std::string, std::string>> env,
                                     std::vector<std::string> args) {
    fakes::PtyProcess::Options o;
    o.argv = {NUVEX_SESSION_INPUT_DRIVER, results_.string()};
    for (auto& a : args) o.argv.push_back(std::move(a));
    env.emplace_back("NUVEX_PATH_ROOT", (dir_.path() / "root").string());
    env.emplace_back("NUVEX_DISABLE_KEYRING", "1");
    env.emplace_back("NUVEX_MODEL_CATALOG_URL", "");
    o.env = std::move(env);
    o.env_remove = {"NUVEX_TELEMETRY_OFF", "NUVEX_TELEMETRY_ENABLED", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "NUVEX_CLI_NEWLINE_KEY", "NUVEX_PROMPT_EDITOR",
                    "NUVEX_GLOBAL_CONFIG_PATH", "NUVEX_ADDITIONAL_CONFIG_FILES"};
    return o;
  }

  fakes::TempDir dir_{"nuvex-session-input"};
  std::filesystem::path results_;
  fakes::PtyProcess pty_;
};

TEST(InputPty, HintsAndTwoCtrlCOnAnEmptyLineLeave) {
  InputRun run;
  ASSERT_TRUE(run.prompt()) << run.pty().output();
  ASSERT_TRUE(run.pty().expect("Enter to send \u00b7 Ctrl+J newline")) << run.pty().output();
  run.pty().write(std::string("hello") + keys::Enter);
  ASSERT_TRUE(run.prompt());
  run.pty().write(keys::CtrlC);
  ASSERT_TRUE(run.pty().expect("Press Ctrl+C again to exit, or type new instructions to continue"))
      << run.pty().output();
  run.pty().write(keys::CtrlC);
  EXPECT_EQ(run.finish(), (std::vector<std::string>{message("hello"), "exit"}));
}

TEST(InputPty, CtrlCWithTextClearsItAndResetsTheExit) {
  InputRun run;
  ASSERT_TRUE(run.prompt());
  // Arm the exit, then type: the hint goes and the next Ctrl-C only clears.
  run.pty().write(keys::CtrlC);
  ASSERT_TRUE(run.pty().expect("Press Ctrl+C again"));
  run.pty().write("x");
  run.pty().write(keys::CtrlC);
  ASSERT_TRUE(run.pty().expect("Enter to send")) << run.pty().output();
  // Both lines of a multi-line input go.
  run.pty().write(std::string("first") + keys::CtrlJ + "second");
  run.pty().write(keys::CtrlC);
  run.pty().write(std::string("kept") + keys::Enter);
  ASSERT_TRUE(run.prompt());
  run.pty().write(keys::CtrlD);
  EXPECT_EQ(run.finish(), (std::vector<std::string>{message("kept"), "exit"}));
}

TEST(InputPty, InterruptedReplyHintUntilTyping) {
  InputRun run({}, {"--interrupted"});
  ASSERT_TRUE(run.pty().expect("Interrupted, what should nuvex work on instead?")) << run.pty().output();
  run.pty().write("a");
  run.pty().write("\x7f");
  ASSERT_TRUE(run.pty().expect("Enter to send")) << run.pty().output();
  run.pty().write(keys::CtrlD);
  EXPECT_EQ(run.finish(), (std::vector<std::string>{"exit"}));
}

TEST(InputPty, NewlineKeyPastesAndCommands) {
  InputRun run(std::vector<std::pair<std::string, std::string>>{{"NUVEX_CLI_NEWLINE_KEY", "K"}});
  ASSERT_TRUE(run.pty().expect("Ctrl+K newline")) << run.pty().output();
  run.pty().write(std::string("one") + keys::CtrlK + "two" + keys::Enter);
  ASSERT_TRUE(run.prompt());
  run.pty().write("see " + keys::paste("a\r\nb\r\nc") + " and " + keys::paste("short"));
  ASSERT_TRUE(run.pty().expect("see [paste #1: 3 lines] and short")) << run.pty().output();
  run.pty().write(keys::Enter);
  ASSERT_TRUE(run.prompt());
  run.pty().write(std::string("/help") + keys::Enter);
  ASSERT_TRUE(run.pty().expect("Available commands:"));
  ASSERT_TRUE(run.pty().expect("Ctrl+K - Add a newline"));
  ASSERT_TRUE(run.prompt());
  // A placeholder never carries over to the next line.
  run.pty().write(std::string("/t dark") + keys::Enter + "[paste #1: 3 lines]" + keys::Enter + "  /exit" +
                  keys::Enter + "quit" + keys::Enter);
  EXPECT_EQ(run.finish(), (std::vector<std::string>{message("one\ntwo"), message("see a\nb\nc and short"), "retry",
                                                    "command:5", message("[paste #1: 3 lines]"), message("/exit"),
                                                    "exit"}));
}

TEST(ConsentPty, AnswersAreStoredAndCancellingStoresNothing) {
  struct Case {
    std::string keys;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {keys::Enter, {"consent:yes", "stored:true"}},
      {"n", {"consent:no", "stored:false"}},
      {keys::CtrlC, {"error:interrupted", "stored:none"}},
  };
  for (const auto& c : cases) {
    InputRun run({}, {"consent"});
    ASSERT_TRUE(run.pty().expect("Help improve nuvex")) << run.pty().output();
    ASSERT_TRUE(run.pty().expect("'nuvex configure'."));
    ASSERT_TRUE(run.pty().expect("Share anonymous usage data to help improve nuvex?")) << run.pty().output();
    run.pty().write(c.keys);
    EXPECT_EQ(run.finish(), c.records) << run.pty().output();
  }
}

}  // namespace
}  // namespace nuvex::cli
