#pragma once

// A program in a tmux window of a given size, on a tmux server of its own,
// and the screen it leaves as tmux draws it: what a person sees, after
// every cursor movement and erase has been applied.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nuvex::fakes {

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class TmuxScreen {
 public:
  // Runs `command` (a shell command line) in a window `columns` wide.
  TmuxScreen(int columns, int rows, const std::string& command) {
    socket_ = "nuvex-tmux-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " + shell_quote(command));
  }
  ~TmuxScreen() { tmux("kill-server"); }
  TmuxScreen(const TmuxScreen&) = delete;
  TmuxScreen& operator=(const TmuxScreen&) = delete;

  static bool available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

  // `env -u` each of `remove`, then NAME=VALUE for each of `set`, then
  // `argv`, quoted for the shell.
  static std::string command_line(const std::vector<std::string>& argv,
                                  const std::vector<std::pair<std::string, std::string>>& set,
                                  const std::vector<std::string>& remove = {}) {
    std::string line = "env";
    for (const auto& name : remove) line += " -u " + shell_quote(name);
    for (const auto& [name, value] : set) line += " " + shell_quote(name + "=" + value);
    for (const auto& arg : argv) line += " " + shell_quote(arg);
    return line;
  }

  // tmux key names ("Enter", "Escape", "Down").
  void keys(const std::string& args) { tmux("send-keys " + args); }
  void text(const std::string& literal) { tmux("send-keys -l " + shell_quote(literal)); }

  // The visible rows, without trailing blanks.
  std::string screen() { return tmux("capture-pane -p"); }
  // The visible rows with the rows a long line wrapped onto joined to it.
  std::string joined() { return tmux("capture-pane -p -J"); }

  // Polls the screen until `done` holds; a hang guard, not a timing.
  template <typename Pred>
  bool wait_until(Pred done, std::chrono::seconds patience = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (done(screen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool wait_for(std::string_view needle, std::chrono::seconds patience = std::chrono::seconds(60)) {
    return wait_until([&](const std::string& s) { return s.find(needle) != std::string::npos; }, patience);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
  }
  std::string tmux(const std::string& args) {
    return run_command("env -u TMUX tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null");
  }

  std::string socket_;
};

// The rows of a captured screen, trailing empty rows dropped.
inline std::vector<std::string> screen_rows(const std::string& screen) {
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

}  // namespace nuvex::fakes
