#include "cli/commands/configure/telemetry_consent.hpp"

#include <unistd.h>

#include "core/otel/telemetry_choice.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli::configure {

namespace {

std::string styled(term::Style style, std::string_view text) {
  return term::paint_for(term::Stream::Out, style, text) + "\n";
}

}  // namespace

std::string telemetry_consent_text() {
  const auto dim = term::Style{}.dim();
  std::string text = "\n";
  text += styled(term::Style{}.bold(), "Help improve nuvex");
  text += "\n";
  text += styled(dim, "Would you like to help improve nuvex by sharing anonymous usage data?");
  text += styled(dim, "This helps us understand how nuvex is used and identify areas for improvement.");
  text += "\n";
  text += styled(dim, "What we collect:");
  text += styled(dim, "  \u2022 Operating system, version, and architecture");
  text += styled(dim, "  \u2022 nuvex version and install method");
  text += styled(dim, "  \u2022 Provider and model used");
  text += styled(dim, "  \u2022 Extensions and tool usage counts (names only)");
  text += styled(dim, "  \u2022 Session metrics (duration, interaction count, token usage)");
  text += styled(dim, "  \u2022 Error types (e.g., \"rate_limit\", \"auth\" - no details)");
  text += "\n";
  text += styled(dim, "We never collect your conversations, code, tool arguments, error messages,");
  text += styled(dim, "or any personal data. You can change this anytime with 'nuvex configure'.");
  text += "\n";
  return text;
}

base::Result<bool> configure_telemetry_consent_dialog(const ConfirmPrompt& confirm) {
  const auto& config = config::Config::global();
  term::write(term::Stream::Out, telemetry_consent_text());
  const bool agreed = NUVEX_TRY(confirm("Share anonymous usage data to help improve nuvex?", true));
  if (auto stored = config.set_param("NUVEX_TELEMETRY_ENABLED", agreed); !stored)
    return std::unexpected(stored.error().into_error());
  if (agreed) {
    term::write(term::Stream::Out, term::paint_for(term::Stream::Out, term::Style{}.green(), "\u2714") +
                " Thank you for helping improve nuvex!\n");
  } else {
    term::write(term::Stream::Out, term::paint_for(term::Stream::Out, term::Style{}.cyan(), "\u25cf") +
                " Telemetry disabled. You can enable it anytime in settings.\n");
  }
  return agreed;
}

base::Result<bool> configure_telemetry_consent_dialog() {
  return configure_telemetry_consent_dialog(
      [](std::string_view question, bool default_yes) { return term::confirm(question, default_yes); });
}

base::Result<void> ask_telemetry_consent_if_unset() {
  if (otel::posthog::get_telemetry_choice()) return {};
  // Nobody can answer on piped input; the question waits for a terminal.
  if (!term::is_terminal(STDIN_FILENO)) return {};
  NUVEX_TRY(configure_telemetry_consent_dialog());
  return {};
}

}  // namespace nuvex::cli::configure
