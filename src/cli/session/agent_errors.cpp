#include "cli/session/agent_errors.hpp"

#include "base/log.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "cli/session/output_formats.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::cli {

void handle_agent_error(const base::Error& error, AgentErrorReport report) {
  const std::string text = error.full_message();
  if (report == AgentErrorReport::StreamEvent) emit_stream_event(ErrorStreamEvent{text});
  const auto* provider_error = error.find<provider_types::ProviderError>();
  if (provider_error && provider_error->kind() == provider_types::ProviderError::Kind::ContextLengthExceeded) {
    constexpr std::string_view kCompaction = "Compaction requested. Should have happened in the agent!";
    if (report == AgentErrorReport::Terminal) output::render_text(kCompaction, term::Color::Yellow, true);
    base::log::warn(kCompaction);
  }
  // The words are often the provider server's own.
  if (report == AgentErrorReport::Terminal) output::err("Error: " + output::clean_terminal_text(text) + "\n");
}

std::optional<base::Error> headless_run_error(bool interactive, bool cancelled,
                                              const std::optional<base::Error>& turn_error,
                                              const conversation::Conversation& messages) {
  if (interactive) return std::nullopt;
  if (turn_error) return *turn_error;
  if (cancelled) return base::Error("Headless run interrupted");
  if (messages.empty()) return std::nullopt;
  for (const auto& block : messages.messages().back().content)
    if (const auto* error = block.as<conversation::ErrorContent>()) return base::Error(error->message);
  return std::nullopt;
}

}  // namespace nuvex::cli
