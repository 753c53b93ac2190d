#pragma once

// The live display of what MCP servers report during one agent reply: a bar
// or spinner per progress token and one log spinner whose message is the
// latest log text or the last lines of shell output.
//
// Threading: owned and used by the task that drives the reply; the progress
// region redraws ticking spinners from its own timer threads.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/progress.hpp"

namespace nuvex::cli::output {

class McpSpinners {
 public:
  McpSpinners();
  // Draws on the given region target instead of standard error.
  explicit McpSpinners(term::DrawTarget target);

  // A server's log text: cleaned of escape sequences and controls.
  void log(std::string_view message);
  // Appends the lines and shows the last `max_lines` of all lines seen,
  // joined by a line break and two spaces. The lines arrive cleaned with
  // `sanitize_terminal_line` and then styled by the session, so they are
  // shown as they are.
  void log_shell_output(const std::vector<std::string>& lines, std::size_t max_lines);
  void update(std::string_view token, double progress, std::optional<double> total, std::optional<std::string> message);
  // Stops all ticking, forgets the log lines and clears the region; bars
  // stay, and a later update or log draws them again.
  void hide();

  // For tests and the session's notification handling.
  const std::map<std::string, term::ProgressBar, std::less<>>& bars() const { return bars_; }
  const std::optional<term::ProgressBar>& log_spinner() const { return log_spinner_; }
  const std::deque<std::string>& log_lines() const { return lines_; }

 private:
  void show_log(std::string text);

  std::deque<std::string> lines_;
  std::map<std::string, term::ProgressBar, std::less<>> bars_;
  term::MultiProgress display_;
  std::optional<term::ProgressBar> log_spinner_;
};

// Progress in hundredths, as the bars count it: negative and NaN give 0.
std::uint64_t progress_hundredths(double value);

}  // namespace nuvex::cli::output
