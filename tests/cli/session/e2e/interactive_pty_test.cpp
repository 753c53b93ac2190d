// `nuvex session` typed into on a real terminal: the help, the toggles and
// the mode, a turn, leaving with Ctrl-C, and the history file's move.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/session/e2e/session_pty.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using fakes::OpenAiReply;
using testing::TerminalSession;

TEST(SessionOnATerminal, HelpPrintsTheCommandList) {
  TerminalSession s({OpenAiReply::text("unused")});
  s.start();
  ASSERT_TRUE(s.enter("/help")) << s.screen();
  ASSERT_TRUE(s.shows("Available commands:")) << s.screen();
  const std::size_t begin = s.read_position() - std::string_view("Available commands:").size();
  ASSERT_TRUE(s.shows("NUVEX_PROMPT_EDITOR_ALWAYS: false to config.yaml\r\n")) << s.screen();
  const std::string help =
      testing::plain_lines(std::string_view(s.screen()).substr(begin, s.read_position() - begin));
  EXPECT_EQ(help, fakes::read_file(fs::path(NUVEX_FIXTURES_DIR) / "cli" / "slash_help.txt"));
  EXPECT_EQ(s.exit(), 0) << s.screen();
}

// Each command's answer, typed one after the other into one session; then a
// turn, which shows the reply and the time it took.
TEST(SessionOnATerminal, ThemeToolOutputAndModeCommandsAnswerAndLast) {
  TerminalSession s({OpenAiReply::text("Hello there")});
  s.start();
  struct Typed {
    std::string line;
    std::string answer;
  };
  const std::vector<Typed> typed = {
      {"/t", "Switching to Light theme"},
      {"/t DARK", "Switching to Dark theme"},
      {"/t sepia", "Theme Unavailable: sepia) Available themes are: light, dark, ansi"},
      {"/r", "Full tool output enabled - tool parameters will no longer be truncated"},
      {"/r", "Full tool output disabled - tool parameters will be truncated to fit terminal width"},
      {"/mode chat", "Nuvex mode set to 'chat'"},
      {"/mode fast", "Invalid mode 'fast'. Mode must be one of: auto, approve, smart_approve, chat"},
  };
  for (const auto& t : typed) {
    SCOPED_TRACE(t.line);
    ASSERT_TRUE(s.enter(t.line)) << s.screen();
    ASSERT_TRUE(s.shows(t.answer)) << s.screen();
  }
  ASSERT_TRUE(s.enter("hi")) << s.screen();
  ASSERT_TRUE(s.shows("Hello there")) << s.screen();
  ASSERT_TRUE(s.shows("\u23f1 ")) << s.screen();
  EXPECT_EQ(s.exit(), 0) << s.screen();

  // The valid choices stayed; the refused ones changed nothing.
  const std::string settings = fakes::read_file(s.root() / "config" / "config.yaml");
  EXPECT_NE(settings.find("NUVEX_CLI_THEME: dark"), std::string::npos) << settings;
  EXPECT_NE(settings.find("NUVEX_MODE: chat"), std::string::npos) << settings;
  const auto stored = testing::stored_sessions(s.root());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].nuvex_mode, conversation::NuvexMode::Chat);
  // The turn ran in chat mode.
  const auto calls = s.model().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].json["messages"][0]["content"].dump().find("chat only mode"), std::string::npos)
      << calls[0].body;
}

// A message the model could never take is refused before it is sent or
// stored, and the session goes on: the next message is answered, and the
// model never hears of the refused one.
// Typed at the prompt, or given as the first message of `run -s`.
TEST(SessionOnATerminal, AMessageTooLargeForTheModelIsRefusedAndTheSessionGoesOn) {
  std::string big;
  for (int i = 0; big.size() < 8000; ++i) big += "word" + std::to_string(i) + " ";
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "first message" : "typed");
    TerminalSession s({OpenAiReply::text("Short enough")});
    const testing::EnvList limit = {{"NUVEX_CONTEXT_LIMIT", "1000"}};
    if (first) {
      s.start_command({"run", "--no-profile", "-s", "-t", big}, limit);
    } else {
      s.start({}, limit);
      ASSERT_TRUE(s.enter(big)) << s.screen();
    }
    ASSERT_TRUE(s.shows("It was neither sent nor stored; shorten it or send it in parts.")) << s.screen();
    ASSERT_TRUE(s.enter("hi")) << s.screen();
    ASSERT_TRUE(s.shows("Short enough")) << s.screen();
    EXPECT_EQ(s.exit(), 0) << s.screen();

    EXPECT_NE(s.screen().find("The prompt is too large for the model: about "), std::string::npos) << s.screen();
    const auto calls = s.model().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body.find("word100 "), std::string::npos) << calls[0].body;
    const auto stored = testing::stored_sessions(s.root());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].message_count, 2);
  }
}

TEST(SessionOnATerminal, CtrlCTwiceOnAnEmptyLineClosesTheSession) {
  TerminalSession s({OpenAiReply::text("unused")});
  s.start();
  ASSERT_TRUE(s.ready()) << s.screen();
  // On a line with text, Ctrl-C only clears it.
  s.type("draft");
  ASSERT_TRUE(s.shows("draft")) << s.screen();
  s.type("\x03");
  ASSERT_TRUE(s.ready()) << s.screen();
  s.type("\x03");
  ASSERT_TRUE(s.shows("Press Ctrl+C again to exit, or type new instructions to continue")) << s.screen();
  s.type("\x03");
  ASSERT_TRUE(s.shows("session closed \u00b7 ")) << s.screen();
  auto status = s.pty().wait(TerminalSession::kPatience);
  ASSERT_TRUE(status) << s.screen();
  EXPECT_EQ(fakes::PtyProcess::exit_code(*status), 0) << s.screen();

  const auto stored = testing::stored_sessions(s.root());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(s.screen().find("session closed \u00b7 " + stored[0].id), std::string::npos) << s.screen();
  EXPECT_TRUE(s.model().calls().empty());
}

// The history of an older install, in the settings folder, is read; the
// first save writes it to the state folder, readable by the owner only, and
// removes the old file.
TEST(SessionOnATerminal, TheLegacyHistoryIsReadThenMovedOnTheFirstSave) {
  TerminalSession s({OpenAiReply::text("unused")});
  const fs::path legacy = s.root() / "config" / "history.txt";
  fs::create_directories(legacy.parent_path());
  fakes::write_file(legacy, "line one\\nline two\nolder question\n");
  s.start();
  ASSERT_TRUE(s.ready()) << s.screen();
  s.type("\x1b[A");
  ASSERT_TRUE(s.shows("older question")) << s.screen();
  s.type("\x03");  // clears the recalled line
  ASSERT_TRUE(s.enter("/r")) << s.screen();
  ASSERT_TRUE(s.shows("Full tool output enabled")) << s.screen();
  EXPECT_EQ(s.exit(), 0) << s.screen();

  const fs::path moved = s.root() / "state" / "history.txt";
  ASSERT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fakes::read_file(moved).starts_with("line one\\nline two\nolder question\n/r\n"))
      << fakes::read_file(moved);
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace nuvex::cli
