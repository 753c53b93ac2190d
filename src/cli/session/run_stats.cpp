#include "cli/session/run_stats.hpp"

#include <fmt/format.h>

#include "cli/session/output/render_support.hpp"

namespace nuvex::cli {

namespace {
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
std::string seconds_text(double s) { return fmt::format("{:.2f}s", s); }
}  // namespace

std::string format_elapsed_time(std::chrono::nanoseconds elapsed) {
  const double total = seconds(elapsed);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (whole < 60) return seconds_text(total);
  return fmt::format("{}m {:02}s", whole / 60, whole % 60);
}

std::string format_run_stats(std::chrono::nanoseconds elapsed, std::optional<std::chrono::nanoseconds> first_token,
                             const std::optional<conversation::ProviderUsage>& usage) {
  const conversation::ProviderStats* stats = usage && usage->stats ? &*usage->stats : nullptr;

  std::optional<std::int64_t> tokens;
  if (usage && usage->usage.output_tokens && *usage->usage.output_tokens >= 0) tokens = *usage->usage.output_tokens;

  std::optional<double> rate;
  if (tokens) {
    const double base = stats && stats->generation_duration_ms
                            ? static_cast<double>(*stats->generation_duration_ms) / 1000.0
                            : seconds(elapsed);
    rate = base > 0 ? static_cast<double>(*tokens) / base : 0.0;
  }

  std::string out = "\nStats:\n";
  std::optional<double> end_to_end;
  if (first_token) end_to_end = seconds(*first_token);
  std::optional<double> time_to_first;
  if (stats && stats->time_to_first_token_ms)
    time_to_first = static_cast<double>(*stats->time_to_first_token_ms) / 1000.0;
  else time_to_first = end_to_end;
  out += "  Time to first token: " + (time_to_first ? seconds_text(*time_to_first) : std::string("unavailable")) + "\n";
  if (rate) out += fmt::format("  Tokens/sec: {:.2f}\n  Output tokens: {}\n", *rate, *tokens);
  else out += "  Tokens/sec: unavailable\n";
  return out;
}

void print_run_stats(std::chrono::steady_clock::time_point start,
                     std::optional<std::chrono::steady_clock::time_point> first_token,
                     const std::optional<conversation::ProviderUsage>& usage) {
  std::optional<std::chrono::nanoseconds> to_first;
  if (first_token) to_first = *first_token - start;
  output::err(format_run_stats(std::chrono::steady_clock::now() - start, to_first, usage));
}

}  // namespace nuvex::cli
