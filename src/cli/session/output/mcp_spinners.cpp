#include "cli/session/output/mcp_spinners.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "cli/session/output/terminal_text.hpp"

namespace nuvex::cli::output {
namespace {

term::ProgressStyle style_or_default(std::string_view text, term::ProgressStyle fallback) {
  auto style = term::ProgressStyle::with_template(text);
  return style ? std::move(*style) : std::move(fallback);
}

}  // namespace

std::uint64_t progress_hundredths(double value) {
  double scaled = value * 100.0;
  if (!(scaled > 0)) return 0;  // negative or NaN
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

McpSpinners::McpSpinners() = default;

McpSpinners::McpSpinners(term::DrawTarget target) : display_(target) {}

void McpSpinners::log(std::string_view message) { show_log(clean_terminal_text(message)); }

void McpSpinners::show_log(std::string text) {
  if (!log_spinner_) {
    auto spinner = term::ProgressBar::new_spinner();
    spinner.set_style(
        style_or_default("{spinner:.green} {msg}", term::ProgressStyle::default_spinner()).tick_chars("⠋⠙⠚⠛⠓⠒⠊⠉"));
    spinner.set_message(text);
    log_spinner_ = display_.add(spinner);
    log_spinner_->enable_steady_tick(std::chrono::milliseconds(100));
  }
  log_spinner_->set_message(std::move(text));
}

void McpSpinners::log_shell_output(const std::vector<std::string>& lines, std::size_t max_lines) {
  for (const auto& line : lines) lines_.push_back(line);
  while (lines_.size() > max_lines) lines_.pop_front();
  std::string joined;
  for (const auto& line : lines_) {
    if (!joined.empty()) joined += "\n  ";
    joined += line;
  }
  if (!joined.empty()) show_log(std::move(joined));
}

void McpSpinners::update(std::string_view token, double progress, std::optional<double> total,
                         std::optional<std::string> message) {
  auto it = bars_.find(token);
  if (it == bars_.end()) {
    term::ProgressBar bar =
        total ? term::ProgressBar::new_bar(progress_hundredths(*total)) : term::ProgressBar::new_spinner();
    if (total) {
      bar.set_style(
          style_or_default("[{elapsed}] {bar:40} {pos:>3}/{len:3} {msg}", term::ProgressStyle::default_bar()));
    }
    it = bars_.emplace(std::string(token), display_.add(bar)).first;
  }
  it->second.set_position(progress_hundredths(progress));
  if (message) it->second.set_message(clean_terminal_text(*message));
}

void McpSpinners::hide() {
  for (auto& [token, bar] : bars_) bar.disable_steady_tick();
  if (log_spinner_) log_spinner_->disable_steady_tick();
  lines_.clear();
  display_.clear();
}

}  // namespace nuvex::cli::output
