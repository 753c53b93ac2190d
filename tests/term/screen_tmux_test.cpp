// What the editor leaves on the screen, read back from tmux: wrapping of
// wide characters and redraws after edits and completion lists.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fakes/temp_dir.hpp"
#include "fakes/tmux_screen.hpp"

namespace nuvex::term::testing {
namespace {

// The folder of the driver's results, made before the window starts it.
struct DriverDir {
  fakes::TempDir dir{"nuvex-tmux"};
};

// The input driver in a tmux window.
class TmuxScreen : private DriverDir, public fakes::TmuxScreen {
 public:
  TmuxScreen(int columns, int rows, const std::string& driver_args)
      : fakes::TmuxScreen(columns, rows,
                          std::string(NUVEX_TERM_INPUT_DRIVER) + " " +
                              fakes::shell_quote((dir.path() / "results").string()) + " " + driver_args) {}

  // The driver starts at once, so the waits are short.
  bool wait_for(std::string_view needle) { return fakes::TmuxScreen::wait_for(needle, std::chrono::seconds(10)); }
};

std::vector<std::string> rows_of(const std::string& screen) { return fakes::screen_rows(screen); }

TEST(LineEditorScreen, WideCharactersWrapWholeAndErasingLeavesNothingBehind) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxScreen tmux(20, 10, "read --lines 1");
  ASSERT_TRUE(tmux.wait_for("p1>")) << tmux.screen();
  // Prompt (4 columns) and eight wide characters fill the first row; the
  // ninth does not fit in the 21st column and starts the second row.
  tmux.text("漢字漢字漢字漢字漢字x");
  ASSERT_TRUE(tmux.wait_for("x"));
  auto rows = rows_of(tmux.screen());
  ASSERT_GE(rows.size(), 2u) << tmux.screen();
  EXPECT_EQ(rows[0], "p1> 漢字漢字漢字漢字");
  EXPECT_EQ(rows[1], "漢字x");
  tmux.keys("BSpace BSpace BSpace");
  for (int i = 0; i < 100 && rows_of(tmux.screen()).size() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rows = rows_of(tmux.screen());
  EXPECT_EQ(rows, std::vector<std::string>{"p1> 漢字漢字漢字漢字"}) << tmux.screen();
  tmux.keys("Left Left Left x");
  ASSERT_TRUE(tmux.wait_for("漢x字"));
  rows = rows_of(tmux.screen());
  EXPECT_EQ(rows, (std::vector<std::string>{"p1> 漢字漢字漢x字漢", "字"})) << tmux.screen();
}

TEST(LineEditorScreen, CompletionListStaysAboveAFreshPrompt) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxScreen tmux(40, 10, "read --lines 1 --complete alpha1,alpha2,alpha3,beta");
  ASSERT_TRUE(tmux.wait_for("p1>")) << tmux.screen();
  tmux.text("say a");
  tmux.keys("Tab");
  ASSERT_TRUE(tmux.wait_for("p1> say alpha"));
  tmux.keys("Tab");
  ASSERT_TRUE(tmux.wait_for("alpha3"));
  ASSERT_TRUE(tmux.wait_for("alpha3\np1> say alpha")) << tmux.screen();
  EXPECT_EQ(rows_of(tmux.screen()),
            (std::vector<std::string>{"p1> say alpha", "alpha1  alpha2  alpha3", "p1> say alpha"}));
}

// A line longer than the window wraps; what the widgets redraw and erase
// must take every row of it.
TEST(WidgetScreen, LongQuestionsAndSpinnerLinesLeaveNothingBehindInANarrowWindow) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  {
    // The shell keeps the window open once the driver has answered.
    TmuxScreen tmux(20, 10, "confirm 'Do you want to switch back to the original folder?' yes; sleep 30");
    ASSERT_TRUE(tmux.wait_for("(Y/n)")) << tmux.screen();
    tmux.keys("n");
    ASSERT_TRUE(tmux.wait_for("No")) << tmux.screen();
    EXPECT_EQ(rows_of(tmux.screen()),
              (std::vector<std::string>{"Do you want to switc", "h back to the origin", "al folder? (Y/n) No"}))
        << tmux.screen();
  }
  {
    TmuxScreen tmux(20, 10, "select 'Would you like to call it?' 0 alpha beta; sleep 30");
    ASSERT_TRUE(tmux.wait_for("beta")) << tmux.screen();
    tmux.keys("Down");
    ASSERT_TRUE(tmux.wait_for("  > beta")) << tmux.screen();
    tmux.keys("Up");
    ASSERT_TRUE(tmux.wait_for("  > alpha")) << tmux.screen();
    EXPECT_EQ(rows_of(tmux.screen()),
              (std::vector<std::string>{"Would you like to ca", "ll it?", "  > alpha", "    beta"}))
        << tmux.screen();
  }
  {
    TmuxScreen tmux(12, 10, "spinner 300 'a message far wider than the window'; sleep 30");
    ASSERT_TRUE(tmux.wait_for("a message")) << tmux.screen();
    for (int i = 0; i < 200 && !rows_of(tmux.screen()).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(rows_of(tmux.screen()).empty()) << tmux.screen();
  }
}

}  // namespace
}  // namespace nuvex::term::testing
