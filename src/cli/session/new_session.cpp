// `/clear` and `/new`: emptying the conversation of the current stored
// session, and moving on to a fresh stored session that keeps the provider,
// model, recipe, project, directory, mode and extensions of the old one.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "cli/session/builder_config.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/session/output/confirmation_render.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/session_info.hpp"
#include "core/agents/session_reset.hpp"
#include "core/hooks/hook_context.hpp"
#include "core/turn/execute_commands.hpp"

namespace nuvex::cli {

base::Result<void> CliSession::handle_clear() {
  const auto provider = NUVEX_TRY(agent_->get_provider());
  if (provider->manages_own_context()) {
    output::render_error(turn::context_management_unsupported_message("clear", provider->get_name()));
    return {};
  }
  // The current context starts over; the lifetime totals stay.
  if (auto cleared = agents::clear_conversation(*agent_, session_id_); !cleared) {
    output::render_error(cleared.error().full_message());
    return {};
  }
  messages_.clear();
  base::log::info("Chat context cleared by user.");
  output::render_message(conversation::Message::assistant().with_text("Chat context cleared.\n"), debug_);
  return {};
}

base::Result<std::string> CliSession::prepare_successor_session() {
  return agents::start_successor_session(*agent_, session_id_, kDefaultSessionName);
}

base::Result<void> CliSession::handle_new() {
  const auto provider = NUVEX_TRY(agent_->get_provider());
  if (provider->manages_own_context()) {
    output::render_error(fmt::format(
        "Starting a new session is not supported for provider '{}' because it manages its own conversation context.",
        provider->get_name()));
    return {};
  }
  auto successor = prepare_successor_session();
  if (!successor) {
    output::render_error("Failed to start a new session: " + successor.error().message());
    return {};
  }
  const auto restart = agent_->get_extension_configs();

  agent_->emit_hook(hooks::HookEvent::SessionEnd, session_id_);
  agent_->discard_pending_steers(session_id_);
  // From here on the process is on the new session, whatever fails later.
  session_id_ = std::move(*successor);
  messages_.clear();
  agent_->set_goal(std::nullopt);
  agent_->set_grind(std::nullopt);

  if (auto applied = agent_->update_nuvex_mode(agent_->nuvex_mode(), session_id_); !applied)
    output::render_error("Failed to apply the current mode: " + applied.error().message());

  if (!restart.empty()) output::nuvex_mode_message("Restarting extensions for the new session...");
  for (const auto& extension : agent_->get_extension_configs()) {
    const std::string key = extension.key();
    if (auto removed = agent_->remove_extension(key, session_id_); !removed)
      output::render_extension_error(key, removed.error().message());
  }
  std::vector<std::string> failed;
  for (const auto& extension : restart) {
    if (auto added = agent_->add_extension(extension, session_id_); !added) {
      output::render_extension_error(extension.name(), added.error().display());
      failed.push_back(extension.name());
    }
  }
  if (auto refreshed = refresh_completion_cache(); !refreshed)
    output::render_error("Failed to refresh completions: " + refreshed.error().message());

  std::string text = "Started a new session · " + session_id_ + "\n";
  if (!failed.empty()) text += fmt::format("Continuing without these extensions: {}\n", fmt::join(failed, ", "));
  output::render_message(conversation::Message::assistant().with_text(text), debug_);
  return {};
}

}  // namespace nuvex::cli
