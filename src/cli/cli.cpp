#include "cli/cli.hpp"

#include <iostream>

#include "acp/stdio_server.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "cli/commands/configure/configure_entry.hpp"
#include "cli/commands/configure/telemetry_consent.hpp"
#include "cli/commands/gateway/gateway_command.hpp"
#include "cli/commands/mcp_probe/mcp_probe.hpp"
#include "cli/commands/plugin/plugin_command.hpp"
#include "cli/commands/recipe/recipe_command.hpp"
#include "cli/commands/review/handler.hpp"
#include "cli/commands/schedule/schedule_command.hpp"
#include "cli/commands/serve/serve_command.hpp"
#include "cli/commands/skills/skills_list.hpp"
#include "cli/commands/term/term_command.hpp"
#include "cli/commands/update/update.hpp"
#include "cli/program/exit.hpp"
#include "cli/info.hpp"
#include "cli/interactive_session.hpp"
#include "cli/run_command.hpp"
#include "cli/session_id.hpp"
#include "cli/session_options.hpp"
#include "cli/session_subcommand.hpp"
#include "cli/tree/parse_cli.hpp"
#include "cli/tree/tree.hpp"
#include "cli/program/version.hpp"
#include "core/agents/validate_extensions.hpp"
#include "core/otel/posthog/session_context.hpp"
#include "mcp_servers/builtin_extensions.hpp"
#include "mcp_servers/mcp_server_runner.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

constexpr const char* kCommandNames[] = {"configure", "info",   "doctor", "mcp",        "acp",    "serve",
                                         "session",   "run",    "recipe", "skills",     "plugin", "schedule",
                                         "gateway",   "update", "term",   "completion", "review", "validate-extensions",
                                         "mcp-probe"};
static_assert(std::size(kCommandNames) == std::variant_size_v<decltype(Command::value)>);

conversation::NuvexMode configured_mode() {
  return config::Config::global().effective_nuvex_mode();
}

base::Result<void> handle_default_session() {
  // A first run sets up a provider and ends; the next run starts the chat.
  if (!config::Config::global().exists()) return configure::handle_configure();
  NUVEX_TRY(configure::ask_telemetry_consent_if_unset());
  // Set before the session is created, whose analytics event reads it.
  otel::posthog::set_session_context("cli", false);
  const auto mode = configured_mode();
  auto session_id = NUVEX_TRY(get_or_create_session_id(std::nullopt, false, false, mode));
  SessionBuilderConfig config;
  config.session_id = std::move(session_id);
  config.interactive = true;
  auto session = NUVEX_TRY(build_session(std::move(config)));
  return session->interactive(std::nullopt);
}

base::Result<void> handle_doctor() {
  SessionBuilderConfig config;
  config.no_session = true;
  config.interactive = true;
  auto session = NUVEX_TRY(build_session(std::move(config)));
  return session->interactive("/doctor");
}

base::Result<void> handle_session_command(const Command::Session& c) {
  if (c.command) return handle_session_subcommand(*c.command);
  return handle_interactive_session(InteractiveSessionArgs{c.extension_opts, c.system, c.session_opts, c.model_opts,
                                                           c.identifier, c.resume, c.fork, c.edit, c.history});
}

base::Result<void> handle_completion(const Command::Completion& c) {
  generate_completion(c.shell, command_tree(version()), c.bin_name, std::cout);
  std::cout.flush();
  return {};
}

base::Result<void> handle_mcp(mcp_servers::McpCommand server) {
  return mcp_servers::mcp_server_runner::serve(mcp_servers::make_server(server));
}

base::Result<void> handle_validate_extensions(const Command::ValidateExtensions& c) {
  auto report = agents::validate_bundled_extensions(c.file);
  if (report) {
    term::write(term::Stream::Out, *report + "\n");
    return {};
  }
  // The problem report is set off from the command line by one blank line.
  const std::string& message = report.error().message();
  const bool is_report = message.starts_with("\u2717");
  term::write(term::Stream::Err, (is_report ? "\n" : "") + message + "\n");
  return std::unexpected(exit_with(1));
}

}  // namespace

std::string command_name(const Cli& cli) {
  if (!cli.command) return "default_session";
  return kCommandNames[cli.command->value.index()];
}

base::Result<void> dispatch(const Cli& parsed) {
  base::log::write(kCliTarget, base::log::Level::Info, "CLI command executed",
                   {{"monotonic_counter.nuvex.cli_commands", 1}, {"command", command_name(parsed)}});
  if (!parsed.command) return handle_default_session();
  return std::visit(base::Overloaded{
                        [](const Command::Configure&) { return configure::handle_configure(); },
                        [](const Command::Info& c) { return info::handle_info(c.verbose, c.check); },
                        [](const Command::Doctor&) { return handle_doctor(); },
                        [](const Command::Mcp& c) { return handle_mcp(c.server); },
                        [](const Command::Run& c) { return handle_run_command(c); },
                        [](const Command::Session& c) { return handle_session_command(c); },
                        [](const Command::Completion& c) { return handle_completion(c); },
                        [](const Command::ValidateExtensions& c) { return handle_validate_extensions(c); },
                        [](const Command::McpProbe& c) { return mcp_probe::handle_mcp_probe(c.extension, c.script); },
                        [](const Command::Term& c) { return term_command::handle_term_subcommand(c.command); },
                        [](const Command::Skills&) { return skills::handle_skills_list(); },
                        [](const Command::Recipe& c) { return recipe_command::handle_recipe_subcommand(c.command); },
                        [](const Command::Plugin& c) { return plugin_command::handle_plugin_subcommand(c.command); },
                        [](const Command::Schedule& c) { return schedule::handle_schedule_command(c.command); },
                        [](const Command::Gateway& c) { return gateway_command::handle_gateway_command(c.command); },
                        [](const Command::Acp& c) {
                          return acp::server::run({c.builtins, c.enable_scheduler, std::string(version())});
                        },
                        [](const Command::Serve& c) { return handle_serve_command(c, std::string(version())); },
                        [](const Command::Update& c) { return update::update_command(c.canary, c.reconfigure); },
                        [](const Command::Review& c) { return review::handle_review(c); },
                    },
                    parsed.command->value);
}

base::Result<Cli> parse_command_line(int argc, char** argv) {
  auto parsed = parse_cli(argc, argv, version());
  if (!parsed) {
    const auto& outcome = parsed.error();
    term::write(outcome.stream == cmdline::OutputStream::Stdout ? term::Stream::Out : term::Stream::Err, outcome.text);
    return std::unexpected(exit_with(outcome.status));
  }
  return std::move(*parsed);
}

}  // namespace nuvex::cli
