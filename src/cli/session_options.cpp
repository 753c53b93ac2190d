#include "cli/session_options.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cli/commands/configure/prompter.hpp"
#include "cli/program/exit.hpp"
#include "cli/session/builder.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/plugins/discovery.hpp"
#include "core/plugins/trust.hpp"

namespace nuvex::cli {

SessionBuilderConfig session_config_from_options(const ExtensionOptions& extensions, const ModelOptions& model,
                                                 const SessionOptions& session) {
  SessionBuilderConfig config;
  config.extensions = extensions.extensions;
  config.streamable_http_extensions = extensions.streamable_http_extensions;
  config.builtins = extensions.builtins;
  config.no_profile = extensions.no_profile;
  config.provider = model.provider;
  config.model = model.model;
  config.container = session.container;
  config.max_tool_repetitions = session.max_tool_repetitions;
  config.max_turns = session.max_turns;
  config.debug = session.debug;
  return config;
}

namespace {

// A project's own plugins run commands as the user, and its settings files
// choose which of the user's plugins run: an interactive start asks before
// the agent loads them, once per change of what they hold. Headless runs only
// say what they skipped.
void settle_project_trust(bool interactive) {
  if (!interactive || ::isatty(STDIN_FILENO) == 0) {
    plugins::set_untrusted_notice(plugins::UntrustedNotice::Stderr);
    return;
  }
  std::error_code ec;
  const std::filesystem::path project = std::filesystem::current_path(ec);
  if (ec) return;
  const auto candidates = plugins::project_plugin_candidates(project);
  if (candidates.empty() && !plugins::project_settings_switch_plugins(project)) return;
  const auto state = plugins::trust_state(project);
  if (state == plugins::TrustState::Trusted) return;
  if (state == plugins::TrustState::Changed)
    output::err(output::clean_terminal_text(plugins::trust_changed_notice(project)) + "\n");
  const std::string question =
      candidates.empty() ? plugins::trust_settings_question(project) : plugins::trust_question(project, candidates);
  auto answer = configure::terminal_prompter().confirm(question, false);
  if (answer && *answer) {
    if (auto trusted = plugins::trust_project(project); !trusted) {
      output::err("Could not trust this folder: " + trusted.error().full_message() + "\n");
    } else {
      return;
    }
  }
  output::err(std::string(plugins::kTrustDeclined) + "\n");
}

}  // namespace

base::Result<std::unique_ptr<CliSession>> build_session(SessionBuilderConfig config) {
  settle_project_trust(config.interactive);
  auto session = try_build_session(std::move(config));
  if (!session) {
    output::render_error(session.error().full_message());
    return std::unexpected(exit_with(1));
  }
  return session;
}

}  // namespace nuvex::cli
