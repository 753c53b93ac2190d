#include "cli/session/output/session_info.hpp"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "providers/canonical_cost.hpp"

namespace nuvex::cli::output {
namespace {

using term::Style;

// The product mark: a pictograph for the window title and a three-row
// drawing for the start-up header.
constexpr std::string_view kTitleMark = "🌀";
constexpr std::string_view kMarkRows[3] = {"▛▚▖█ ▝▚▞▘", "█ ▝█ ▞▚", "▀  ▀▘▝"};

}  // namespace

void display_banner(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    for (auto line : text_lines(text)) out(std::string(line) + "\n");
  }
}

std::string terminal_title_sequence(std::string_view directory_name) {
  return "\x1b]0;" + std::string(kTitleMark) + " " + sanitize_terminal_title(directory_name) + "\a";
}

void display_session_info(bool resume, std::string_view provider, std::string_view model,
                          const std::optional<std::string>& session_id, term::Stream stream) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (stdout_is_terminal()) {
    // The directory name is converted with invalid sequences replaced; the
    // title helper drops the control characters.
    std::string name = ec ? std::string() : base::to_valid_utf8(cwd.filename().native());
    term::write_direct(term::Stream::Out, terminal_title_sequence(name));
  }
  // The folder may be a cloned repository's and the model's name a recipe's
  // or a server's: shown without their control characters.
  std::string location = ec ? "unknown" : sanitize_terminal_line(cwd.native());
  std::string_view label = resume ? "resuming" : (session_id ? "new session" : "ephemeral");
  const Style dim = Style{}.dim();

  std::string text = "\n";
  text += "  " + paint(Style{}.white(), kMarkRows[0]) + "  " + paint(Style{}.green(), "●") + " " + paint(dim, label) +
          " " + paint(dim, "·") + " " + paint(dim, sanitize_terminal_line(provider)) + " " +
          paint(Style{}.cyan(), sanitize_terminal_line(model)) + "\n";
  text += "  " + paint(Style{}.white(), kMarkRows[1]) + "  " + paint(dim, " ") + " ";
  if (session_id) {
    text += paint(dim, *session_id) + " " + paint(dim, "· " + location);
  } else {
    text += paint(dim, "  " + location);
  }
  text += "\n";
  text += "  " + paint(Style{}.white(), kMarkRows[2]) + "  " + paint(Style{}.white(), "   nuvex is ready") + "\n";
  term::write(stream, text);
}

std::string format_tokens(std::uint64_t count) {
  if (count >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(count) / 1'000'000.0);
  if (count >= 1'000) return fmt::format("{:.0f}k", static_cast<double>(count) / 1'000.0);
  return std::to_string(count);
}

void display_context_usage(std::uint64_t total_tokens, std::uint64_t context_limit) {
  const Style dim = Style{}.dim();
  if (context_limit == 0) {
    out("  " + paint(dim, "context usage unavailable (context limit is 0)") + "\n");
    return;
  }
  double percent =
      std::min(100.0, std::round(static_cast<double>(total_tokens) / static_cast<double>(context_limit) * 100.0));
  auto filled = static_cast<std::size_t>(std::round(percent / 100.0 * 20.0));
  std::size_t empty = filled >= 20 ? 0 : 20 - filled;
  std::string bar = repeat("━", filled) + repeat("╌", empty);
  Style color = percent < 50 ? Style{}.green().dim() : (percent < 85 ? Style{}.yellow() : Style{}.red());
  out("  " + paint(color, bar) + " " + paint(dim, fmt::format("{:.0f}%", percent)) + " " +
      paint(dim, format_tokens(total_tokens) + "/" + format_tokens(context_limit)) + "\n");
}

void print_cost_line(double cost_usd, const conversation::Usage& usage) {
  std::int64_t input = usage.input_tokens.value_or(0);
  std::int64_t output = usage.output_tokens.value_or(0);
  std::int32_t read = usage.cache_read_input_tokens.value_or(0);
  std::int32_t write = usage.cache_write_input_tokens.value_or(0);
  std::string cache;
  if (read != 0 && write != 0) {
    cache = fmt::format(" ({} cache read, {} cache write)", read, write);
  } else if (read != 0) {
    cache = fmt::format(" ({} cache read)", read);
  } else if (write != 0) {
    cache = fmt::format(" ({} cache write)", write);
  }
  err("Cost: " + paint(Style{}.cyan(), fmt::format("${:.4f}", cost_usd)) +
      fmt::format(" USD ({} tokens: in {}{}, out {})\n", input + output, input, cache, output));
}

void display_cost_usage(std::string_view provider, std::string_view model, const conversation::Usage& usage) {
  if (auto cost = providers::canonical_cost::estimate_model_cost(provider, model, usage)) print_cost_line(*cost, usage);
}

void render_prompts(const std::map<std::string, std::vector<std::string>>& prompts) {
  const Style cyan = Style{}.cyan();
  std::string text = "\n";
  for (const auto& [extension, names] : prompts) {
    text += " " + paint(cyan, clean_terminal_text(extension)) + "\n";
    for (const auto& name : names) text += "  - " + paint(cyan, clean_terminal_text(name)) + "\n";
  }
  text += "\n";
  out(text);
}

void render_prompt_info(const PromptInfo& info) {
  const Style cyan = Style{}.cyan();
  std::string text = "\n";
  if (info.extension) text += " " + paint(cyan, "Extension") + ": " + clean_terminal_text(*info.extension) + "\n";
  text += " Prompt: " + paint(cyan.bold(), clean_terminal_text(info.name)) + "\n";
  if (info.description) text += "\n " + clean_terminal_text(*info.description) + "\n";
  if (info.arguments) {
    text += "\n Arguments:\n";
    for (const auto& arg : *info.arguments) {
      std::string marker =
          arg.required.value_or(false) ? paint(Style{}.bold(), "(required)") : paint(Style{}.dim(), "(optional)");
      text += "  " + paint(cyan, clean_terminal_text(arg.name)) + " " + marker + " " +
              clean_terminal_text(arg.description.value_or("")) + "\n";
    }
  }
  text += "\n";
  out(text);
}

void nuvex_mode_message(std::string_view text) {
  out("\n" + paint(Style{}.cyan(), "mode:") + " " + std::string(text) + "\n");
}

}  // namespace nuvex::cli::output
