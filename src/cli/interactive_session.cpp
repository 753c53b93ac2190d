#include "cli/interactive_session.hpp"

#include <chrono>

#include "base/log.hpp"
#include "cli/commands/configure/telemetry_consent.hpp"
#include "cli/session/editor.hpp"
#include "cli/session_id.hpp"
#include "cli/session_options.hpp"
#include "core/otel/posthog/session_context.hpp"
#include "core/session/session_manager.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli {

std::string session_type_label(bool resume, bool fork) {
  if (fork) return "forked";
  return resume ? "resumed" : "new";
}

base::Result<std::string> fork_and_edit_session(std::string session_id, bool fork, bool edit,
                                                const ConversationEditor& editor) {
  if (!fork && !edit) return session_id;
  auto manager = NUVEX_TRY(session::SessionManager::instance());
  auto loaded = NUVEX_TRY(manager.get_session(session_id, true, {}));
  if (fork) session_id = NUVEX_TRY(manager.copy_session(session_id, loaded.name, {})).id;
  if (edit) {
    if (!loaded.conversation || loaded.conversation->messages().empty())
      return base::fail("session has no messages to edit");
    auto edited = NUVEX_TRY(editor(std::move(*loaded.conversation).into_messages()));
    NUVEX_TRY(manager.replace_conversation(session_id, conversation::Conversation(std::move(edited)), {}));
  }
  return session_id;
}

base::Result<void> handle_interactive_session(const InteractiveSessionArgs& args) {
  return handle_interactive_session(
      args, [](std::vector<conversation::Message> messages) { return editor::edit_conversation(messages); });
}

base::Result<void> handle_interactive_session(const InteractiveSessionArgs& args, const ConversationEditor& editor) {
  NUVEX_TRY(configure::ask_telemetry_consent_if_unset());
  const auto start = std::chrono::steady_clock::now();
  const std::string session_type = session_type_label(args.resume, args.fork);
  base::log::write(
      kCliTarget, base::log::Level::Info, "Session started",
      {{"monotonic_counter.nuvex.session_starts", 1}, {"session_type", session_type}, {"interactive", "true"}});

  if (args.identifier && args.identifier->session_id && !args.resume)
    return base::fail("--session-id can only be used with --resume flag");

  // Set before the session is created, whose analytics event reads it.
  otel::posthog::set_session_context("cli", args.resume);
  const auto mode = config::Config::global().effective_nuvex_mode();
  auto resolved = NUVEX_TRY(get_or_create_session_id(args.identifier, args.resume, false, mode));
  // Without --no-session an id always comes back.
  if (!resolved) return base::fail("No session id resolved");
  const std::string session_id = NUVEX_TRY(fork_and_edit_session(std::move(*resolved), args.fork, args.edit, editor));

  SessionBuilderConfig config = session_config_from_options(args.extension_opts, args.model_opts, args.session_opts);
  config.session_id = session_id;
  config.additional_system_prompt = args.system;
  config.resume = args.resume;
  config.fork = args.fork;
  config.interactive = true;
  auto session = NUVEX_TRY(build_session(std::move(config)));

  if ((args.resume || args.fork) && args.history) session->render_message_history();
  auto result = session->interactive(std::nullopt);
  log_session_completion(*session, start, session_type, result.has_value());
  return result;
}

}  // namespace nuvex::cli
