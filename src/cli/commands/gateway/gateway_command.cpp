#include "cli/commands/gateway/gateway_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "cli/commands/gateway/run_lock.hpp"
#include "cli/commands/gateway/vodever_runner.hpp"
#include "cli/commands/signal_cancel.hpp"
#include "cli/session/cancellable_stdin.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/execution/manager.hpp"
#include "core/gateway/manager.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"

namespace nuvex::cli::gateway_command {

namespace {

using gateway::GatewayConfig;
using gateway::GatewayManager;

constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// A token line is short; anything longer is not a token.
constexpr std::size_t kTokenLineLimit = 4096;

void print(const std::string& line) { term::write(term::Stream::Out, line + "\n"); }

base::Result<std::shared_ptr<GatewayManager>> new_manager() {
  auto agents = NUVEX_TRY(execution::AgentManager::instance());
  return GatewayManager::create(std::move(agents));
}

// The running gateways: this manager's, and those whose lock another
// process holds, each with the users paired on its platform.
base::Result<void> handle_status() {
  auto manager = NUVEX_TRY(new_manager());
  auto rows = manager->status();
  for (const auto& held : held_run_locks()) {
    auto row = std::ranges::find(rows, held.gateway_type, &gateway::GatewayStatus::gateway_type);
    if (row == rows.end()) {
      rows.push_back({held.gateway_type, false, {}, {}});
      row = rows.end() - 1;
    }
    if (!row->running) {
      row->running = true;
      row->paired_users = manager->paired_users(held.gateway_type);
    }
  }
  std::ranges::stable_sort(rows, {}, &gateway::GatewayStatus::gateway_type);
  if (rows.empty()) {
    print("No gateways configured.");
    return {};
  }
  std::string out;
  for (const auto& row : rows) {
    out += fmt::format("{}: {} ({} paired users)\n", row.gateway_type, row.running ? "running" : "stopped",
                       row.paired_users.size());
    // A paired user's name is what the chat platform's server says it is.
    for (const auto& user : row.paired_users)
      out += fmt::format("  - {}/{} (session: {})\n", output::sanitize_terminal_line(user.platform),
                         output::sanitize_terminal_line(user.display_name.value_or(user.user_id)), user.session_id);
  }
  term::write(term::Stream::Out, out);
  return {};
}

std::optional<std::string> env_token() {
  const char* value = std::getenv("TELEGRAM_BOT_TOKEN");
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> stdin_token() {
  if (::isatty(STDIN_FILENO)) return std::nullopt;
  auto input = cancellable_stdin::Input::open(base::CancellationToken());
  if (!input) return std::nullopt;
  auto line = input->read_line(kTokenLineLimit);
  if (!line) return std::nullopt;
  std::string token(base::trim_white_space(*line));
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string> saved_token(const std::string& gateway_type) {
  auto saved =
      config::Config::global().get_secret<base::Json>("gateway_platform_config_" + gateway_type);
  if (!saved || !saved->is_object()) return std::nullopt;
  auto it = saved->find("bot_token");
  if (it == saved->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The bot token, from where no other user of the machine can read it.
base::Result<std::string> telegram_token() {
  if (auto token = env_token()) return *token;
  if (auto token = stdin_token()) return *token;
  if (auto token = saved_token("telegram")) return *token;
  return base::fail("No Telegram bot token: set TELEGRAM_BOT_TOKEN or pipe the token on standard input");
}

base::Result<void> handle_start(const GatewayCommand::Start& start) {
  if (start.bot_token)
    return base::fail(
        "--bot-token is not accepted: a token on the command line shows in the process list; set "
        "TELEGRAM_BOT_TOKEN or pipe the token on standard input");
  // Only Telegram has a token to look for; any other type is refused by the
  // gateway factory below.
  std::string token;
  if (start.gateway_type == "telegram") token = NUVEX_TRY(telegram_token());
  base::Json platform_config = {{"bot_token", token}};
  // An allow-list that cannot be read keeps the gateway from starting; it
  // must never start open.
  if (auto ids = NUVEX_TRY(gateway::saved_allowed_user_ids(start.gateway_type)))
    platform_config["allowed_user_ids"] = base::to_json_value(*ids);
  auto manager = NUVEX_TRY(new_manager());
  GatewayConfig config{start.gateway_type, std::move(platform_config), 0};
  auto gw = NUVEX_TRY(gateway::create_gateway(config));
  auto lock = NUVEX_TRY(GatewayRunLock::acquire(start.gateway_type, token));

  base::CancellationToken stop;
  std::atomic<int> received{0};
  SignalCancel guard(stop, received);
  if (!guard.installed()) return base::fail("Failed to listen for Ctrl+C");
  NUVEX_TRY(manager->start_gateway(config, std::move(gw)));
  print("Gateway started. Press Ctrl+C to stop.");
  stop.wait();
  manager->stop_all();
  return {};
}

// Another process runs the gateway: each holder of one of the type's locks
// is asked to stop, and has 10 s to let its lock go.
base::Result<void> handle_stop(const GatewayCommand::Stop& stop) {
  auto manager = NUVEX_TRY(new_manager());
  auto held = held_run_locks(stop.gateway_type);
  if (held.empty()) {
    NUVEX_TRY(manager->stop_gateway(stop.gateway_type));
    print("Gateway '" + stop.gateway_type + "' stopped.");
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  std::vector<bool> signalled(held.size(), false);
  for (;;) {
    bool any_held = false;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!run_lock_held(held[i].path)) continue;
      any_held = true;
      // A holder that has just taken its lock may not have written its id yet.
      if (held[i].pid == 0) held[i].pid = held_run_lock_pid(held[i].path);
      if (!signalled[i] && held[i].pid > 0 && held[i].pid != ::getpid()) {
        ::kill(held[i].pid, SIGTERM);
        signalled[i] = true;
      }
    }
    if (!any_held) break;
    if (std::chrono::steady_clock::now() >= deadline)
      return base::fail("Gateway '" + stop.gateway_type + "' did not stop within 10 seconds");
    std::this_thread::sleep_for(kStopPoll);
  }
  print("Gateway '" + stop.gateway_type + "' stopped.");
  return {};
}

std::string time_of_day_utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return "unknown";
  char text[16];
  if (std::strftime(text, sizeof text, "%H:%M:%S", &tm) == 0) return "unknown";
  return text;
}

base::Result<void> handle_pair(const GatewayCommand::Pair& pair) {
  auto manager = NUVEX_TRY(new_manager());
  auto code = NUVEX_TRY(manager->generate_pairing_code(pair.gateway_type));
  print("Pairing code: " + code.code);
  print("Expires at: " + time_of_day_utc(code.expires_at));
  return {};
}

}  // namespace

base::Result<void> handle_gateway_command(const GatewayCommand& command) {
  return std::visit(base::Overloaded{
                        [](const GatewayCommand::Status&) { return handle_status(); },
                        [](const GatewayCommand::Start& c) { return handle_start(c); },
                        [](const GatewayCommand::Stop& c) { return handle_stop(c); },
                        [](const GatewayCommand::Pair& c) { return handle_pair(c); },
                        [](const GatewayCommand::VodeverTelegram&) { return handle_vodever_telegram(); },
                    },
                    command.value);
}

}  // namespace nuvex::cli::gateway_command
