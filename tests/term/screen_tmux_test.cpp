// What the editor leaves on the screen, read back from tmux: wrapping of
// wide characters and redraws after edits and completion lists.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "fakes/temp_dir.hpp"

namespace nuvex::term::testing {
namespace {

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A tmux server of its own with one window running the driver.
class TmuxScreen {
 public:
  TmuxScreen(int columns, int rows, const std::string& driver_args) {
    socket_ = "nuvex-term-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    std::string driver =
        std::string(NUVEX_TERM_INPUT_DRIVER) + " " + shell_quote((dir_ / "results").string()) + " " + driver_args;
    tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " + shell_quote(driver));
  }
  ~TmuxScreen() { tmux("kill-server"); }

  static bool available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

  void keys(const std::string& args) { tmux("send-keys " + args); }
  void text(const std::string& literal) { tmux("send-keys -l " + shell_quote(literal)); }

  // The screen's rows without trailing blanks.
  std::string screen() { return tmux("capture-pane -p"); }

  // Polls the screen until it holds `needle`; a hang guard, not a timing.
  bool wait_for(std::string_view needle) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (screen().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string tmux(const std::string& args) {
    return run_command("env -u TMUX tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null");
  }

  fakes::TempDir dir_{"nuvex-tmux"};
  std::string socket_;
};

std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  std::size_t pos = 0;
  while (pos < screen.size()) {
    auto end = screen.find('\n', pos);
    if (end == std::string::npos) end = screen.size();
    rows.push_back(screen.substr(pos, end - pos));
    pos = end + 1;
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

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

}  // namespace
}  // namespace nuvex::term::testing
