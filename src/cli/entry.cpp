#include "cli/entry.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "cli/logging.hpp"
#include "cli/program/exit.hpp"
#include "cli/program/termination_signals.hpp"
#include "cli/session/completion_refresh.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/builtin_extension/builtin_extension.hpp"
#include "core/doctor/doctor.hpp"
#include "core/execution/orchestrator/orchestrator_client.hpp"
#include "core/inventory/service.hpp"
#include "core/model_catalog/model_catalog.hpp"
#include "core/otel/export/otlp_layers.hpp"
#include "core/otel/posthog/analytics.hpp"
#include "core/otel/posthog/capture.hpp"
#include "core/otel/tracing/langfuse.hpp"
#include "core/session/insights.hpp"
#include "core/session/schema.hpp"
#include "core/session/session_manager.hpp"
#include "core/tools/orchestrator_factory.hpp"
#include "core/tools/register.hpp"
#include "core/turn/background_tasks.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/machine/register.hpp"
#include "mcp_servers/builtin_extensions.hpp"
#include "net/curl_api.hpp"
#include "providers/init/registry_cell.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

constexpr std::size_t kMainStackSize = std::size_t{8} << 20;
constexpr const char* kMainThreadName = "nuvex-cli-main";

// The models stored for the provider's current inventory key: what `/model`
// completion offers beside the known ones.
base::Result<std::optional<std::vector<std::string>>> stored_inventory_models(const std::string& provider) {
  auto sessions = NUVEX_TRY(session::SessionManager::instance());
  return inventory::ProviderInventoryService(sessions.storage()).stored_model_ids(provider);
}

// Commands that may reach a model. The others (help, completion scripts,
// settings and plugin housekeeping) neither read the catalog nor pay for
// loading it.
bool uses_model_catalog(const Cli& parsed) {
  if (!parsed.command) return true;
  return std::visit(
      [](const auto& command) {
        using C = std::decay_t<decltype(command)>;
        return std::is_same_v<C, Command::Session> || std::is_same_v<C, Command::Run> ||
               std::is_same_v<C, Command::Acp> || std::is_same_v<C, Command::Serve> ||
               std::is_same_v<C, Command::Configure> || std::is_same_v<C, Command::Doctor> ||
               std::is_same_v<C, Command::Review> || std::is_same_v<C, Command::Schedule> ||
               std::is_same_v<C, Command::Gateway>;
      },
      parsed.command->value);
}

struct MainThread {
  std::function<base::Result<void>()> body;
  std::optional<base::Result<void>> result;
};

void* main_thread_body(void* arg) {
  auto* state = static_cast<MainThread*>(arg);
  pthread_setname_np(pthread_self(), kMainThreadName);
  try {
    state->result = state->body();
  } catch (const std::exception& e) {
    term::write(term::Stream::Err, std::string("thread '") + kMainThreadName + "' panicked: " + e.what() + "\n");
  } catch (...) {
    term::write(term::Stream::Err, std::string("thread '") + kMainThreadName + "' panicked: unknown exception\n");
  }
  return nullptr;
}

}  // namespace

std::string format_error(const base::Error& error) {
  // A failure's words often quote a server's answer, a file or a name from
  // outside: none of their control characters reaches the terminal.
  const auto& chain = error.chain();
  std::string out = "Error: " + output::clean_terminal_text(chain.front().message) + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) out += "    " + output::clean_terminal_text(chain[i].message) + "\n";
  }
  return out;
}

base::Result<void> run_on_main_thread(std::function<base::Result<void>()> body) {
  MainThread state{std::move(body), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kMainStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, main_thread_body, &state);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return base::fail(std::string("Failed to spawn nuvex-cli main thread: ") + std::strerror(rc) + " (os error " +
                      std::to_string(rc) + ")");
  pthread_join(thread, nullptr);
  if (!state.result) return base::fail("nuvex-cli main thread panicked");
  return std::move(*state.result);
}

namespace {

// An editor's first `session/new` needs the provider registry with every
// provider's listing (the session's options) and the model catalogue: built
// on a thread of their own while the client connects, they are ready, or
// nearly, when that request comes. The HTTP library is left to load on first
// use: while it loads no thread can start, and the server starts several to
// answer `initialize`. Joined before the program exits, so nothing is being
// built while statics are torn down.
std::jthread warm_up_provider_registry(const Cli& parsed) {
  if (!parsed.command || !(std::holds_alternative<Command::Acp>(parsed.command->value) ||
                           std::holds_alternative<Command::Serve>(parsed.command->value)))
    return {};
  return std::jthread([] { (void)providers::init::provider_names(); });
}

// Where standard output is a protocol stream (`acp`, `mcp <server>`) or a
// document (`--output-format json|stream-json`), telemetry printed for a look
// goes to standard error instead.
otel::otlp::ConsoleStream telemetry_console(const Cli& parsed) {
  if (!parsed.command) return otel::otlp::ConsoleStream::Stdout;
  const auto& value = parsed.command->value;
  if (std::holds_alternative<Command::Acp>(value) || std::holds_alternative<Command::Mcp>(value))
    return otel::otlp::ConsoleStream::Stderr;
  if (const auto* run = std::get_if<Command::Run>(&value)) {
    const auto& format = run->output_opts.output_format;
    if (format == "json" || format == "stream-json") return otel::otlp::ConsoleStream::Stderr;
  }
  return otel::otlp::ConsoleStream::Stdout;
}

// `nuvex mcp <server>` logs to a file of its own per server.
std::optional<std::string> log_name(const Cli& parsed) {
  if (!parsed.command) return std::nullopt;
  if (const auto* mcp = std::get_if<Command::Mcp>(&parsed.command->value))
    return "mcp-" + std::string(mcp->server.name());
  return std::nullopt;
}

// The session_started event reports the store's schema and totals; the
// store sits above the analytics module, so they are handed down from here.
void install_analytics() {
  otel::posthog::install_analytics(
      {.db_schema_version = session::CURRENT_SCHEMA_VERSION,
       .totals = []() -> base::Result<otel::posthog::SessionTotals> {
         auto sessions = NUVEX_TRY(session::SessionManager::instance());
         const auto insights = NUVEX_TRY(session::get_insights(*sessions.storage()));
         return otel::posthog::SessionTotals{insights.total_sessions, insights.total_tokens};
       }});
}

}  // namespace

void register_builtin_servers() {
  builtin_extension::BuiltinExtensionMap servers;
  for (const auto& [name, spawn] : mcp_servers::builtin_extensions()) servers.emplace(name, spawn);
  builtin_extension::register_builtin_extensions(servers);
}

base::Result<void> run(int argc, char** argv) {
  // Parsing reads and writes no file, so help, version and usage errors end
  // before the log file is set up: they have nothing to log, and they start
  // faster.
  const Cli parsed = NUVEX_TRY(parse_command_line(argc, argv));
  // A run and a session talk to a provider: the HTTP library loads while
  // settings, logs and the session store are set up.
  if (!parsed.command || std::holds_alternative<Command::Run>(parsed.command->value) ||
      std::holds_alternative<Command::Session>(parsed.command->value))
    net::preload_curl_api();
  if (const auto& logging = logging::setup_logging(log_name(parsed), telemetry_console(parsed)); !logging)
    term::write(term::Stream::Err, "Warning: Failed to initialize logging: " + logging.error().message() + "\n");
  // Reads nothing yet: the cached catalog is read on the first lookup, and
  // its download runs on a thread of its own, abandoned at exit.
  if (uses_model_catalog(parsed)) model_catalog::initialize();
  const auto warm_up = warm_up_provider_registry(parsed);
  // `/doctor` checks the provider through the doctor module, which sits above
  // the agent.
  turn::set_working_provider_check(doctor::ensure_working_provider);
  // The orchestrator drives agents through the agent manager, above the tools.
  tools::set_orchestrator_factory(execution::orchestrator::make_client);
  (void)set_stored_inventory_reader(stored_inventory_models);
  install_analytics();
  auto result = dispatch(parsed);
  // Nothing the agent started may run on while the program exits.
  turn::finish_background_tasks();
  // Events of a short run are still on their way: they get a moment.
  otel::posthog::finish_pending_captures(otel::posthog::kCaptureExitGrace);
  model_catalog::abandon_refresh();
  // Whatever the outcome, what the run exported is sent before the exit.
  // The tracing mirror's last batch goes at the same time, each within the
  // same shutdown limit.
  std::optional<std::thread> tracing_flush;
  if (otel::tracing::is_langfuse_enabled()) tracing_flush.emplace([] { otel::tracing::shutdown_langfuse(); });
  if (otel::otlp::is_otlp_initialized()) otel::otlp::shutdown_otlp();
  if (tracing_flush) tracing_flush->join();
  // A command that ended before the HTTP library finished loading (a usage
  // error of `run`, a session subcommand) waits for it: the load must not
  // still be setting up OpenSSL while the exit tears it down.
  net::await_curl_preload();
  return result;
}

int main_entry(int argc, char** argv) {
  // A closed pipe must surface as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  end_children_on_termination_signals();
  tools::register_all();
  turn::machine::register_state_machine_engine();
  register_builtin_servers();
  auto result = run_on_main_thread([argc, argv] { return run(argc, argv); });
  // A run cut short by SIGINT, SIGTERM or SIGHUP ends by that signal,
  // whatever it returned meanwhile.
  await_termination_signal();
  if (result) return 0;
  if (const auto status = requested_exit_status(result.error())) return *status;
  term::write(term::Stream::Err, format_error(result.error()));
  return 1;
}

}  // namespace nuvex::cli
