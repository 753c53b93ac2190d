// The select and confirm widgets and the spinner on a real pseudo-terminal.

#include <gtest/gtest.h>

#include "driver_run.hpp"
#include "fakes/terminal_controls.hpp"

namespace nuvex::term::testing {
namespace {

using namespace keys;

TEST(SelectPty, ArrowsAndJkMoveAndEnterChooses) {
  struct Case {
    const char* initial;
    std::string keys;
    std::string record;
  };
  const Case cases[] = {
      {"0", Enter, "select:0"},
      {"1", Enter, "select:1"},
      {"0", std::string(Down) + "j" + Enter, "select:2"},
      {"0", std::string("jjk") + Enter, "select:1"},
      {"2", std::string(Up) + Up + Up + Up + Enter, "select:0"},  // stops at the first item
      {"0", std::string("jjjjj") + Enter, "select:2"},            // and at the last
      {"9", Enter, "select:2"},                                   // an initial past the end is the last
      {"0", std::string("j\x10") + "x" + Enter, "select:0"},      // Ctrl-P moves up, other keys do nothing
      {"1", std::string("j") + CtrlC, "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    DriverRun run({"select", "Pick one", c.initial, "alpha", "beta", "gamma"});
    ASSERT_TRUE(run.pty().expect("Pick one"));
    ASSERT_TRUE(run.pty().expect("gamma"));
    run.pty().write(c.keys);
    EXPECT_EQ(run.finish(), std::vector<std::string>{c.record});
    EXPECT_EQ(run.pty().mode().c_lflag & ICANON, tcflag_t(ICANON));
  }
}

// Rows are often names from outside (a server's model list, a session's
// title): what is drawn holds their words, never their control sequences.
TEST(SelectPty, ThePromptsAndRowsControlSequencesAreNeverDrawn) {
  DriverRun run({"select", "Pick" + std::string(fakes::kTitleSet) + " one", "0",
                 "alpha" + std::string(fakes::kScreenAndClipboard) + std::string(fakes::kEightBitCsi) + " end",
                 "beta"});
  ASSERT_TRUE(run.pty().expect("beta"));
  run.pty().write(Enter);
  EXPECT_EQ(run.finish(), std::vector<std::string>{"select:0"});
  EXPECT_EQ(fakes::raw_controls_in(run.pty().output()), std::vector<std::string>{}) << run.pty().output();
  EXPECT_NE(run.pty().output().find("Pick one"), std::string::npos) << run.pty().output();
  EXPECT_NE(run.pty().output().find("alpha31m end"), std::string::npos) << run.pty().output();
}

TEST(SelectPty, AnItemsKeyChoosesItAtOnceInEitherCase) {
  struct Case {
    std::string keys;
    std::string record;
  };
  const Case cases[] = {
      {"y", "select:0"},
      {"N", "select:2"},
      {std::string("x") + Enter, "select:0"},  // a key no item has does nothing
      {"jb", "select:1"},                      // j still moves; an item without a key has none
      {std::string("jj") + Enter, "select:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    DriverRun run({"select-keys", "Run it?", "0", "y.n", "Allow", "Block", "Deny"});
    ASSERT_TRUE(run.pty().expect("[n] Deny")) << run.pty().output();
    run.pty().write(c.keys);
    // "b" chooses nothing: Enter ends the case that typed it.
    if (c.keys == "jb") run.pty().write(Enter);
    EXPECT_EQ(run.finish(), std::vector<std::string>{c.record});
  }
}

TEST(SelectPty, ALongListScrollsInASmallWindow) {
  std::vector<std::string> args = {"select", "Pick", "0"};
  for (int i = 0; i < 30; ++i) args.push_back("item" + std::to_string(i));
  DriverRun run(args, 40, 8);
  ASSERT_TRUE(run.pty().expect("item5"));
  run.pty().read_for(std::chrono::milliseconds(50));
  EXPECT_EQ(run.pty().output().find("item6"), std::string::npos);  // six rows of items fit
  run.pty().write(std::string(25, 'j'));
  ASSERT_TRUE(run.pty().expect("  > item25")) << run.pty().output();
  run.pty().write(Enter);
  EXPECT_EQ(run.finish(), std::vector<std::string>{"select:25"});
}

TEST(ConfirmPty, YesNoEnterAndCtrlC) {
  struct Case {
    const char* default_answer;
    std::string keys;
    std::string record;
  };
  const Case cases[] = {
      {"yes", Enter, "confirm:yes"}, {"no", Enter, "confirm:no"},  {"yes", "n", "confirm:no"},
      {"no", "Y", "confirm:yes"},    {"no", "x?y", "confirm:yes"}, {"yes", CtrlC, "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    DriverRun run({"confirm", "Approve?", c.default_answer});
    ASSERT_TRUE(run.pty().expect(std::string("yes") == c.default_answer ? "(Y/n)" : "(y/N)"));
    run.pty().write(c.keys);
    EXPECT_EQ(run.finish(), std::vector<std::string>{c.record});
  }
}

TEST(SpinnerPty, DrawsItsMessageOnATerminalAndClearsTheLine) {
  DriverRun run({"spinner", "250"});
  EXPECT_TRUE(run.pty().expect("working"));
  EXPECT_TRUE(run.pty().expect("still working"));
  EXPECT_EQ(run.finish(), std::vector<std::string>{"spinner:done"});
  EXPECT_NE(run.pty().output().rfind("\r\x1b[2K"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::term::testing
