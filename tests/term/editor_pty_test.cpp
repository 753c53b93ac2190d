// The line editor on a real pseudo-terminal, driven through the test driver.

#include <gtest/gtest.h>
#include <signal.h>

#include "driver_run.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/terminal_controls.hpp"
#include "term/history.hpp"

namespace nuvex::term::testing {
namespace {

using namespace keys;

std::string line(std::string_view text) { return "line:" + History::encode_entry(text); }

// Types each case's keys at its own prompt of one driver and checks the
// lines read, in order.
void expect_lines(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& cases) {
  args.insert(args.begin(), "read");
  args.push_back("--lines");
  args.push_back(std::to_string(cases.size()));
  DriverRun run(args);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(run.prompt(static_cast<int>(i) + 1)) << run.pty().output();
    run.pty().write(cases[i].first);
    expected.push_back(line(cases[i].second));
  }
  EXPECT_EQ(run.finish(), expected);
}

TEST(LineEditorPty, EmacsEditingKeys) {
  expect_lines({}, {
                       {std::string("hello") + Enter, "hello"},
                       {std::string("abc") + Left + Left + "X" + Enter, "aXbc"},
                       {std::string("abc\x01X\x05Y") + Enter, "XabcY"},
                       {std::string("hello world\x17") + Enter, "hello "},
                       {std::string("hello world\x17\x01\x19") + Enter, "worldhello "},
                       {std::string("hello world\x01\x0b") + Enter, ""},
                       {std::string("hello world\x15") + Enter, ""},
                       {std::string("abc") + Backspace + Enter, "ab"},
                       {std::string("abc") + Home + Delete + Enter, "bc"},
                       {std::string("one two\x1b"
                                    "b\x1b"
                                    "bX") +
                            Enter,
                        "Xone two"},
                       {std::string("one two\x1b[1;5DX") + Enter, "one Xtwo"},
                       {std::string("h\xc3\xa9llo") + Left + Left + Left + Left + Backspace + Enter, "\xc3\xa9llo"},
                       {std::string("漢字") + Left + Backspace + Enter, "字"},
                       {std::string("ab") + Left + CtrlD + Enter, "a"},
                       {std::string("abc") + CtrlJ, "abc"},  // Ctrl-J accepts unless bound
                   });
}

TEST(LineEditorPty, KeysTypedAheadOfTheNextReadAreKept) {
  DriverRun run({"read", "--lines", "3"});
  ASSERT_TRUE(run.prompt(1));
  run.pty().write(std::string("one") + Enter + "two" + Enter + "three" + Enter);
  EXPECT_EQ(run.finish(), (std::vector<std::string>{line("one"), line("two"), line("three")}));
}

TEST(LineEditorPty, CtrlJBoundToInsertANewlineMakesMultiLineInput) {
  expect_lines({"--bind", "ctrl-j=insert:\\n"},
               {
                   {std::string("line one") + CtrlJ + "line two" + Enter, "line one\nline two"},
                   // Up moves between the lines of the buffer, keeping the column.
                   {std::string("ab") + CtrlJ + "cd" + Up + "X" + Enter, "abX\ncd"},
                   {std::string("ab") + CtrlJ + "cd" + Up + Down + "Y" + Enter, "ab\ncdY"},
               });
}

TEST(LineEditorPty, EndOfInputAndInterruptWithoutHandlers) {
  struct Case {
    std::string keys;
    std::string record;
  };
  const Case cases[] = {
      {CtrlD, "eof"},
      {std::string("text") + CtrlC, "interrupted"},
      {CtrlC, "interrupted"},
  };
  for (const auto& c : cases) {
    DriverRun run({"read"});
    ASSERT_TRUE(run.prompt(1));
    run.pty().write(c.keys);
    EXPECT_EQ(run.finish(), std::vector<std::string>{c.record}) << c.record;
  }
}

TEST(LineEditorPty, HistoryRecallSkipsRepeatsAndRoundTripsThroughTheFile) {
  fakes::TempDir dir;
  std::string in = (dir / "in.txt").string(), out = (dir / "out.txt").string();
  fakes::write_file(dir / "in.txt", "old one\nold\\ntwo lines\n");
  DriverRun run({"read", "--lines", "4", "--add-history", "--history-in", in, "--history-out", out});
  ASSERT_TRUE(run.prompt(1));
  run.pty().write(std::string("again") + Enter);
  ASSERT_TRUE(run.prompt(2));
  run.pty().write(std::string("again") + Enter);  // equal to the last entry: not stored twice
  ASSERT_TRUE(run.prompt(3));
  run.pty().write(std::string(Up) + Up + Enter);  // past "again" to the loaded two-line entry
  ASSERT_TRUE(run.prompt(4));
  run.pty().write(std::string(Up) + Up + Up + Down + "!" + Enter);
  EXPECT_EQ(run.finish(),
            (std::vector<std::string>{line("again"), line("again"), line("old\ntwo lines"), line("old\ntwo lines!")}));
  History saved;
  ASSERT_TRUE(saved.load(out));
  EXPECT_EQ(saved.entries(),
            (std::deque<std::string>{"old one", "old\ntwo lines", "again", "old\ntwo lines", "old\ntwo lines!"}));
}

TEST(LineEditorPty, HistoryHoldsTheNewestHundredEntries) {
  fakes::TempDir dir;
  std::string text;
  for (int i = 0; i < 150; ++i) text += "entry " + std::to_string(i) + "\n";
  fakes::write_file(dir / "h", text);
  DriverRun run({"read", "--lines", "1", "--history-in", (dir / "h").string()});
  ASSERT_TRUE(run.prompt(1));
  std::string up;
  for (int i = 0; i < 120; ++i) up += Up;
  run.pty().write(up + Enter);
  EXPECT_EQ(run.finish(), std::vector<std::string>{line("entry 50")});
}

TEST(LineEditorPty, TabInsertsTheCommonPrefixThenListsTheCandidates) {
  DriverRun run({"read", "--lines", "2", "--complete", "alpha1,alpha2,beta"});
  ASSERT_TRUE(run.prompt(1));
  run.pty().write(std::string("b") + Tab + Enter);
  ASSERT_TRUE(run.prompt(2));
  run.pty().write(std::string("x a") + Tab);
  ASSERT_TRUE(run.pty().expect("x alpha"));
  run.pty().write(Tab);
  ASSERT_TRUE(run.pty().expect("alpha1  alpha2")) << run.pty().output();
  ASSERT_TRUE(run.pty().expect("p2> x alpha"));  // the prompt comes back below the list
  run.pty().write(std::string("2") + Enter);
  EXPECT_EQ(run.finish(), (std::vector<std::string>{line("beta"), line("x alpha2")}));
}

// A candidate may be a name a server gave: the list draws its words, never
// its control sequences.
TEST(LineEditorPty, TheCandidateListDrawsNoControlSequence) {
  DriverRun run({"read", "--lines", "1", "--complete",
                 "alpha" + std::string(fakes::kTitleSet) + std::string(fakes::kScreenAndClipboard) +
                     std::string(fakes::kEightBitCsi) + "1,alpha2"});
  ASSERT_TRUE(run.prompt(1));
  run.pty().write(std::string("a") + Tab);
  ASSERT_TRUE(run.pty().expect("alpha"));
  run.pty().write(Tab);
  ASSERT_TRUE(run.pty().expect("alpha2")) << run.pty().output();
  ASSERT_TRUE(run.pty().expect("p1> alpha"));
  run.pty().write(std::string("2") + Enter);
  EXPECT_EQ(run.finish(), std::vector<std::string>{line("alpha2")});
  EXPECT_EQ(fakes::raw_controls_in(run.pty().output()), std::vector<std::string>{}) << run.pty().output();
  EXPECT_NE(run.pty().output().find("alpha31m1  alpha2"), std::string::npos) << run.pty().output();
}

TEST(LineEditorPty, AFailingCompleterEndsTheReadWithItsError) {
  DriverRun run({"read", "--complete-error"});
  ASSERT_TRUE(run.prompt(1));
  run.pty().write(std::string("a") + Tab);
  EXPECT_EQ(run.finish(), std::vector<std::string>{"error:completion failed"});
}

TEST(LineEditorPty, HintIsDrawnThroughTheHighlighterAfterTheCursor) {
  DriverRun run({"read", "--lines", "1", "--hint"});
  ASSERT_TRUE(run.pty().expect("p1> \x1b[2mEnter to send\x1b[0m")) << run.pty().output();
  run.pty().write("x");
  ASSERT_TRUE(run.pty().expect("p1> x"));
  run.pty().write(Backspace);
  ASSERT_TRUE(run.pty().expect("p1> \x1b[2mEnter to send\x1b[0m"));
  run.pty().write(std::string("y") + Enter);
  EXPECT_EQ(run.finish(), std::vector<std::string>{line("y")});
  // Neither a non-empty line nor the accepted one shows the hint.
  EXPECT_EQ(run.pty().unread().find("Enter to send"), std::string_view::npos) << run.pty().unread();
}

TEST(LineEditorPty, EachHandlerAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    std::string expect_drawn;  // drawn after F2, when not empty
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"default falls through", {"--bind", "f2=default"}, std::string("ab") + F2 + "c" + Enter, "", {line("abc")}},
      {"accept with the cursor inside",
       {"--bind", "f2=accept"},
       std::string("abc") + Left + Left + F2,
       "",
       {line("abc")}},
      {"clear all lines",
       {"--bind", "f2=clear", "--bind", "ctrl-j=insert:\\n"},
       std::string("one") + CtrlJ + "two" + CtrlJ + "three" + F2 + "x" + Enter,
       "",
       {line("x")}},
      {"repaint", {"--bind", "f2=repaint", "--hint-counter"}, std::string("ab") + F2, "[4]", {line("ab")}},
      {"interrupt", {"--bind", "f2=interrupt"}, std::string("ab") + F2, "", {"interrupted"}},
      {"insert text", {"--bind", "f2=insert:XY"}, std::string("a") + F2 + "b" + Enter, "", {line("aXYb")}},
      {"a binding replaces an earlier one of the same key",
       {"--bind", "f2=interrupt", "--bind", "f2=insert:Z"},
       std::string("a") + F2 + Enter,
       "",
       {line("aZ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"read", "--lines", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DriverRun run(args);
    ASSERT_TRUE(run.prompt(1));
    if (!c.expect_drawn.empty()) {
      run.pty().write(c.keys);
      ASSERT_TRUE(run.pty().expect(c.expect_drawn)) << run.pty().output();
      run.pty().write(Enter);
    } else {
      run.pty().write(c.keys);
    }
    EXPECT_EQ(run.finish(), c.records);
  }
}

TEST(LineEditorPty, CtrlCHandlerClearsThenArmsThenInterrupts) {
  DriverRun run({"read", "--ctrl-c-twice", "--hint", "--bind", "ctrl-j=insert:\\n"});
  ASSERT_TRUE(run.prompt(1));
  run.pty().write(std::string("abc") + CtrlJ + "def" + CtrlC);  // clears both lines
  ASSERT_TRUE(run.pty().expect("p1> \x1b[2mEnter to send"));
  run.pty().write(CtrlC);
  ASSERT_TRUE(run.pty().expect("Press Ctrl+C again to exit"));
  run.pty().write(std::string("x") + CtrlC);  // typing disarms; this Ctrl-C only clears
  ASSERT_TRUE(run.pty().expect("p1> \x1b[2mEnter to send"));
  run.pty().write(CtrlC);
  ASSERT_TRUE(run.pty().expect("Press Ctrl+C again to exit"));
  run.pty().write(CtrlC);
  EXPECT_EQ(run.finish(), std::vector<std::string>{"interrupted"});
}

TEST(LineEditorPty, BracketedPaste) {
  {
    DriverRun run({"read", "--lines", "1"});
    ASSERT_TRUE(run.prompt(1));
    // An Enter inside a paste is text, not the end of the line.
    run.pty().write(std::string("> ") + paste("hello\r\nworld\rend") + Enter);
    EXPECT_EQ(run.finish(), std::vector<std::string>{line("> hello\nworld\nend")});
  }
  {
    DriverRun run({"read", "--lines", "1", "--paste-placeholder"});
    ASSERT_TRUE(run.prompt(1));
    run.pty().write(std::string("see ") + paste("a\r\nb") + " and " + paste("c") + Enter);
    EXPECT_EQ(run.finish(), (std::vector<std::string>{"paste:a\\nb", "paste:c", line("see [paste#1] and [paste#2]")}));
  }
}

TEST(LineEditorPty, EventHookSeesEveryKeyNoHandlerTook) {
  DriverRun run({"read", "--lines", "1", "--events", "--bind", "f2=insert:!"});
  ASSERT_TRUE(run.prompt(1));
  run.pty().write(std::string("a\x18") + Up + F2 + paste("p") + Enter);
  EXPECT_EQ(run.finish(), (std::vector<std::string>{"event:a", "event:ctrl-x", "event:up", "event:paste", "event:enter",
                                                    line("a!p")}));
}

TEST(LineEditorPty, RedrawsForTheNewWidthAfterAResize) {
  DriverRun run({"read", "--lines", "1", "--hint-width"});
  ASSERT_TRUE(run.pty().expect("w=80"));
  run.pty().resize(50, 20);
  ASSERT_TRUE(run.pty().expect("w=50")) << run.pty().output();
  run.pty().write(std::string("ok") + Enter);
  EXPECT_EQ(run.finish(), std::vector<std::string>{line("ok")});
}

TEST(LineEditorPty, ViModeBasics) {
  // ESC and the next key typed at once arrive as one Alt sequence; in vi
  // insert mode that is ESC, then the key.
  expect_lines({"--vi"}, {
                             {std::string("hello world\x1b"
                                          "0x") +
                                  Enter,
                              "ello world"},
                             {std::string("hello world\x1b"
                                          "bdw") +
                                  Enter,
                              "hello "},
                             {std::string("hello world\x1b"
                                          "0cwbye\x1b") +
                                  Enter,
                              "bye world"},
                             {std::string("abc\x1b"
                                          "ddix") +
                                  Enter,
                              "x"},
                             {std::string("abc\x1b"
                                          "IX\x1b"
                                          "AY") +
                                  Enter,
                              "XabcY"},
                             {std::string("ab\x1b"
                                          "hiZ") +
                                  Enter,
                              "Zab"},
                             {std::string("one two three\x1b"
                                          "bbeaX") +
                                  Enter,
                              "one twoX three"},
                             {std::string("abc\x1b"
                                          "xu") +
                                  Enter,
                              "abc"},
                             {std::string("abc\x1b"
                                          "oxyz") +
                                  Enter,
                              "abc\nxyz"},
                             {std::string("abc\x1b"
                                          "0lli!") +
                                  Enter,
                              "ab!c"},
                             {std::string("abc def\x1b"
                                          "0$x") +
                                  Enter,
                              "abc de"},
                             {std::string("abc\x1b"
                                          "0aX") +
                                  Enter,
                              "aXbc"},
                         });
}

TEST(LineEditorPty, ViCtrlDOnEmptyLineEndsInput) {
  DriverRun run({"read", "--vi"});
  ASSERT_TRUE(run.prompt(1));
  run.pty().write(CtrlD);
  EXPECT_EQ(run.finish(), std::vector<std::string>{"eof"});
}

TEST(RawModePty, TheTerminalModeComesBackOnExitAndOnFatalSignals) {
  {
    DriverRun run({"read", "--lines", "1"});
    ASSERT_TRUE(run.prompt(1));
    EXPECT_EQ(run.pty().mode().c_lflag & (ICANON | ECHO), 0u);
    run.pty().write(std::string("x") + Enter);
    run.finish();
    EXPECT_EQ(run.pty().mode().c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
  }
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    DriverRun run({"read"});
    ASSERT_TRUE(run.prompt(1));
    ASSERT_EQ(run.pty().mode().c_lflag & ICANON, 0u);
    run.pty().signal(sig);
    auto status = run.pty().wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(fakes::PtyProcess::term_signal(*status), sig);  // the signal still ends the process
    EXPECT_EQ(run.pty().mode().c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    EXPECT_NE(run.pty().output().find("\x1b[?2004l"), std::string::npos);  // bracketed paste off again
  }
}

TEST(RawModePty, RawModeIsAppliedAgainAndTheLineRepaintedWhenTheProcessGoesOn) {
  // The driver's process group has no parent in its session, so the kernel
  // does not stop it for SIGTSTP: the handler restores, raises, and carries
  // on at once, which is the path taken after a SIGCONT.
  DriverRun run({"read", "--lines", "1", "--hint-counter"});
  ASSERT_TRUE(run.pty().expect("[1]"));
  run.pty().write("ab");
  ASSERT_TRUE(run.pty().expect("[3]"));
  run.pty().signal(SIGTSTP);
  ASSERT_TRUE(run.pty().expect("[4]")) << run.pty().output();
  EXPECT_EQ(run.pty().mode().c_lflag & (ICANON | ECHO), 0u);
  run.pty().write(std::string("c") + Enter);
  EXPECT_EQ(run.finish(), std::vector<std::string>{line("abc")});
}

}  // namespace
}  // namespace nuvex::term::testing
