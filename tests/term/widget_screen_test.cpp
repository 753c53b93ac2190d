// The widgets on a terminal: what tmux shows of them and what the driver
// answers, and the bytes a masked field sends to a pseudo-terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/pty.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/tmux_screen.hpp"

namespace nuvex::term {
namespace {

using namespace std::chrono_literals;

std::string driver_command(const std::vector<std::string>& args, const std::filesystem::path& answer) {
  std::vector<std::string> argv = {NUVEX_WIDGET_DRIVER};
  argv.insert(argv.end(), args.begin(), args.end());
  // The answer goes to a file, so the screen holds only what the widget drew.
  return fakes::TmuxScreen::command_line(argv, {{"TERM", "xterm-256color"}},
                                         {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}) +
         " >" + fakes::shell_quote(answer.string()) + "; echo status=$? >>" + fakes::shell_quote(answer.string());
}

struct AnswerFile {
  fakes::TempDir dir{"nuvex-widget"};
  std::filesystem::path path = dir.path() / "answer";
};

// One widget in a tmux window; the shell keeps the window once it answers.
class WidgetScreen : private AnswerFile, public fakes::TmuxScreen {
 public:
  WidgetScreen(int columns, int rows, const std::vector<std::string>& args)
      : fakes::TmuxScreen(columns, rows, driver_command(args, path) + "; sleep 30") {}

  bool wait_for(std::string_view needle) { return fakes::TmuxScreen::wait_for(needle, 10s); }
  bool wait_gone(std::string_view needle) {
    return wait_until([&](const std::string& s) { return s.find(needle) == std::string::npos; }, 10s);
  }
  std::vector<std::string> rows() { return fakes::screen_rows(screen()); }

  // What the driver printed, "status=N" last.
  std::string result() {
    for (int i = 0; i < 500; ++i) {
      std::string text = std::filesystem::exists(path) ? fakes::read_file(path) : "";
      if (text.find("status=") != std::string::npos) return text;
      std::this_thread::sleep_for(20ms);
    }
    return "<no answer>";
  }
};

#define SKIP_WITHOUT_TMUX() \
  if (!fakes::TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed"

TEST(WidgetScreen, TheHintStandsBesideTheFocusedRowOnly) {
  SKIP_WITHOUT_TMUX();
  WidgetScreen tmux(60, 10,
                    {"select", "Which provider?", "--initial", "anthropic", "openai|OpenAI|GPT models",
                     "anthropic|Anthropic|Claude models", "ollama|Ollama"});
  ASSERT_TRUE(tmux.wait_for("Ollama")) << tmux.screen();
  EXPECT_EQ(tmux.rows(),
            (std::vector<std::string>{"Which provider?", "    OpenAI", "  > Anthropic  Claude models", "    Ollama"}));
  tmux.keys("Up");
  ASSERT_TRUE(tmux.wait_for("  > OpenAI  GPT models")) << tmux.screen();
  EXPECT_EQ(tmux.rows()[2], "    Anthropic");
  tmux.keys("Down Down");
  ASSERT_TRUE(tmux.wait_for("  > Ollama")) << tmux.screen();
  tmux.keys("Enter");
  EXPECT_EQ(tmux.result(), "answer:ollama\nstatus=0\n");
  EXPECT_EQ(tmux.rows(), std::vector<std::string>{"Which provider? Ollama"});
}

TEST(WidgetScreen, TypingNarrowsAFilteredListAndItsWindowScrolls) {
  SKIP_WITHOUT_TMUX();
  WidgetScreen tmux(60, 12,
                    {"select", "Which model provider should we use?", "--filter", "--max-rows", "3", "openai|OpenAI",
                     "anthropic|Anthropic", "ollama|Ollama", "openrouter|OpenRouter", "groq|Groq", "jan|Jan"});
  ASSERT_TRUE(tmux.wait_for("(type to filter) (1/6)")) << tmux.screen();
  EXPECT_EQ(tmux.rows().size(), 4u) << tmux.screen();  // three rows of six
  tmux.keys("Down Down Down");
  ASSERT_TRUE(tmux.wait_for("(4/6)")) << tmux.screen();
  EXPECT_EQ(tmux.rows(), (std::vector<std::string>{"Which model provider should we use? (type to filter) (4/6)",
                                                   "    Anthropic", "    Ollama", "  > OpenRouter"}));
  tmux.text("oPEn");
  ASSERT_TRUE(tmux.wait_for("use? oPEn")) << tmux.screen();
  EXPECT_EQ(tmux.rows(),
            (std::vector<std::string>{"Which model provider should we use? oPEn", "    OpenAI", "  > OpenRouter"}));
  tmux.text("x");
  ASSERT_TRUE(tmux.wait_for("No matches")) << tmux.screen();
  tmux.keys("Enter");  // nothing to choose
  tmux.keys("BSpace Up");
  ASSERT_TRUE(tmux.wait_for("  > OpenAI")) << tmux.screen();
  tmux.keys("Enter");
  EXPECT_EQ(tmux.result(), "answer:openai\nstatus=0\n");
}

TEST(WidgetScreen, AMaskedFieldShowsOneMaskPerCharacterAndNeverTheText) {
  SKIP_WITHOUT_TMUX();
  WidgetScreen tmux(90, 8, {"password", "Provider OpenAI requires OPENAI_API_KEY, please enter a value"});
  ASSERT_TRUE(tmux.wait_for("please enter a value")) << tmux.screen();
  tmux.text("sk-1234");
  ASSERT_TRUE(tmux.wait_for("▪▪▪▪▪▪▪")) << tmux.screen();
  tmux.keys("BSpace");
  tmux.text("5");
  tmux.keys("Left");
  tmux.text("9");
  ASSERT_TRUE(tmux.wait_for("value ▪▪▪▪▪▪▪▪")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("sk-"), std::string::npos) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("123"), std::string::npos) << tmux.screen();
  tmux.keys("Enter");
  EXPECT_EQ(tmux.result(), "answer:sk-12395\nstatus=0\n");
  std::string screen = tmux.screen();
  EXPECT_EQ(screen.find("sk-"), std::string::npos) << screen;
  EXPECT_NE(screen.find("▪▪▪▪▪▪▪▪"), std::string::npos) << screen;
}

TEST(WidgetScreen, ARefusalShowsUnderTheFieldUntilTheNextKey) {
  SKIP_WITHOUT_TMUX();
  WidgetScreen tmux(
      60, 8,
      {"input", "What should we call this provider?", "--placeholder", "Your Provider Name", "--min-length", "3"});
  ASSERT_TRUE(tmux.wait_for("provider? Your Provider Name")) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for("Input required")) << tmux.screen();
  EXPECT_EQ(tmux.rows(),
            (std::vector<std::string>{"What should we call this provider? Your Provider Name", "Input required"}));
  tmux.text("ab");
  ASSERT_TRUE(tmux.wait_gone("Input required")) << tmux.screen();
  EXPECT_EQ(tmux.rows(), std::vector<std::string>{"What should we call this provider? ab"});
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for("At least 3 characters")) << tmux.screen();
  tmux.text("c");
  tmux.keys("Enter");
  EXPECT_EQ(tmux.result(), "answer:abc\nstatus=0\n");
  EXPECT_EQ(tmux.rows(), std::vector<std::string>{"What should we call this provider? abc"});
}

TEST(WidgetScreen, AnEmptyFieldShowsItsDefaultAndTakesIt) {
  SKIP_WITHOUT_TMUX();
  {
    WidgetScreen tmux(60, 8, {"input", "Set maximum number of agent turns:", "--default", "1000"});
    ASSERT_TRUE(tmux.wait_for("turns: 1000")) << tmux.screen();
    tmux.keys("Enter");
    EXPECT_EQ(tmux.result(), "answer:1000\nstatus=0\n");
    EXPECT_EQ(tmux.rows(), std::vector<std::string>{"Set maximum number of agent turns: 1000"});
  }
  {
    WidgetScreen tmux(60, 8, {"input", "Set maximum number of agent turns:", "--default", "1000"});
    ASSERT_TRUE(tmux.wait_for("turns: 1000")) << tmux.screen();
    tmux.text("5");
    ASSERT_TRUE(tmux.wait_gone("1000")) << tmux.screen();
    EXPECT_EQ(tmux.rows(), std::vector<std::string>{"Set maximum number of agent turns: 5"});
    tmux.keys("Enter");
    EXPECT_EQ(tmux.result(), "answer:5\nstatus=0\n");
  }
}

TEST(WidgetScreen, SpaceTicksPreselectedRowsAndRequiredRefusesNone) {
  SKIP_WITHOUT_TMUX();
  WidgetScreen tmux(60, 10,
                    {"multiselect", "enable extensions:", "--initial", "memory", "--required", "developer|developer|<",
                     "memory|memory|<", "todo|todo|<"});
  ASSERT_TRUE(tmux.wait_for("todo")) << tmux.screen();
  EXPECT_EQ(tmux.rows(),
            (std::vector<std::string>{"enable extensions:", "  > [ ] developer  <", "    [x] memory", "    [ ] todo"}));
  tmux.keys("Down Space");
  ASSERT_TRUE(tmux.wait_for("  > [ ] memory  <")) << tmux.screen();
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for("Please select at least one option")) << tmux.screen();
  tmux.keys("Down Space Up Up Space Enter");
  EXPECT_EQ(tmux.result(), "answer:developer,todo\nstatus=0\n");
  EXPECT_EQ(tmux.rows(), std::vector<std::string>{"enable extensions: developer, todo"});
}

TEST(WidgetScreen, CtrlCCancelsEveryWidgetAndTheInputEndingIsAnError) {
  SKIP_WITHOUT_TMUX();
  struct Case {
    std::vector<std::string> args;
    const char* keys;
    const char* result;
  };
  const Case cases[] = {
      {{"select", "Pick", "a|Alpha", "b|Beta"}, "C-c", "interrupted\nstatus=1\n"},
      {{"multiselect", "Pick", "a|Alpha", "b|Beta"}, "Space C-c", "interrupted\nstatus=1\n"},
      {{"input", "Name?"}, "C-c", "interrupted\nstatus=1\n"},
      {{"password", "Key?"}, "C-c", "interrupted\nstatus=1\n"},
      {{"input", "Name?"}, "C-d", "error:unexpected end of input\nstatus=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.keys);
    WidgetScreen tmux(40, 8, c.args);
    ASSERT_TRUE(tmux.wait_for(c.args[1])) << tmux.screen();
    tmux.keys(c.keys);
    EXPECT_EQ(tmux.result(), c.result);
  }
}

TEST(WidgetScreen, BannerLogLinesAndTheSpinnersLastLine) {
  SKIP_WITHOUT_TMUX();
  WidgetScreen tmux(40, 16, {"notes"});
  ASSERT_TRUE(tmux.wait_for("all done")) << tmux.screen();
  EXPECT_EQ(tmux.rows(), (std::vector<std::string>{"", " nuvex-configure", "", "● an info line",
                                                   "  and its second line", "◆ a success line", "▲ a warning line",
                                                   "■ an error line", "◇ a step line", "◇ fetched", "all done"}));
}

// Every byte the field sends, not only the screen it leaves: no piece of
// the secret, typed or pasted, reaches the terminal.
TEST(MaskedFieldPty, NoByteOfTheSecretIsEverDrawn) {
  fakes::TempDir dir{"nuvex-widget"};
  const auto answer = dir.path() / "answer";
  fakes::PtyProcess::Options options;
  options.argv = {"/bin/sh", "-c",
                  fakes::shell_quote(NUVEX_WIDGET_DRIVER) + " password Key: --min-length 30 >" +
                      fakes::shell_quote(answer.string())};
  options.env_remove = {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"};
  fakes::PtyProcess pty(options);
  ASSERT_TRUE(pty.expect("Key:"));
  pty.write("hunter");
  pty.write("\x1b[200~pasted\nword\x1b[201~");
  pty.write("\r");  // refused: too short
  ASSERT_TRUE(pty.expect("At least 30 characters"));
  pty.write("zz\x7f\x1b[D\x15");          // Backspace, Left, Ctrl-U (the kill buffer holds it now)
  pty.write("hunter2pastedwordz\x19\r");  // Ctrl-Y puts the killed text back
  ASSERT_TRUE(pty.wait().has_value());
  EXPECT_EQ(fakes::read_file(answer), "answer:hunter2pastedwordzhunterpastedwordz\n");
  const std::string& drawn = pty.output();
  for (const char* piece : {"hunt", "past", "word", "ter2"}) EXPECT_EQ(drawn.find(piece), std::string::npos) << piece;
  EXPECT_NE(drawn.find("▪▪▪▪▪▪"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::term
