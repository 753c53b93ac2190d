#include "cli/commands/gateway/vodever_runner.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/deadline.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cli/commands/gateway/run_lock.hpp"
#include "cli/commands/signal_cancel.hpp"
#include "cli/session/cancellable_stdin.hpp"
#include "core/execution/manager.hpp"
#include "core/gateway/manager.hpp"
#include "core/gateway/telegram/telegram_gateway.hpp"
#include "core/gateway/vodever/outbox_relay.hpp"
#include "core/gateway/vodever/vodever_config.hpp"

namespace nuvex::cli::gateway_command {

namespace {

constexpr const char* kTarget = "nuvex_cli::commands::gateway";
constexpr auto kHeartbeatWait = std::chrono::seconds(35);
constexpr std::size_t kControlLineLimit = 1024;

gateway::GatewayConfig telegram_config(const gateway::VodeverTelegramConfig& config) {
  base::Json platform = {{"bot_token", config.bot_token},
                         {"allowed_user_ids", base::Json::array({config.allowed_user_id})},
                         {"vodever_working_dir", config.working_dir},
                         {"vodever_broker_url", config.broker_url},
                         {"vodever_broker_token", config.broker_token}};
  return {"telegram", std::move(platform), 1};
}

base::Result<std::int64_t> parse_chat_id(const std::string& text) {
  std::int64_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec == std::errc::result_out_of_range) return base::fail("number too large to fit in target type");
  if (ec != std::errc() || ptr != text.data() + text.size()) return base::fail("invalid digit found in string");
  return id;
}

// The outbox relay on a thread of its own; `done` tells the control loop
// that it has ended.
class RelayThread {
 public:
  RelayThread(gateway::OutboxBroker broker, std::shared_ptr<gateway::telegram::TelegramGateway> gw,
              std::int64_t chat_id)
      : thread_([this, broker = std::move(broker), gw = std::move(gw), chat_id] {
          auto ended = gateway::run_outbox_relay(broker, gw, chat_id, cancel_);
          if (!ended && !cancel_.is_cancelled())
            base::log::write(kTarget, base::log::Level::Warn, "vodever outbox relay ended",
                             {{"error", ended.error().full_message()}});
          done_.store(true);
        }) {}
  ~RelayThread() {
    cancel_.cancel();
    thread_.join();
  }
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  bool done() const { return done_.load(); }

 private:
  base::CancellationToken cancel_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

base::Result<void> handle_vodever_telegram() {
  base::CancellationToken stop;
  std::atomic<int> received{0};
  SignalCancel guard(stop, received);
  auto input = NUVEX_TRY(cancellable_stdin::Input::open(stop));
  const std::string line = NUVEX_TRY(input.read_line(gateway::kVodeverConfigLimit + 1));
  auto config = NUVEX_TRY(gateway::vodever_config(line));

  auto agents = NUVEX_TRY(execution::AgentManager::instance());
  auto manager = gateway::GatewayManager::create(std::move(agents));
  auto gateway_config = telegram_config(config);
  auto telegram = NUVEX_TRY(gateway::telegram::TelegramGateway::create(gateway_config));
  NUVEX_TRY(gateway::assert_no_webhook(*telegram));
  auto lock = NUVEX_TRY(GatewayRunLock::acquire("telegram", config.bot_token));
  NUVEX_TRY(manager->unpair_user(gateway::PlatformUser{"telegram", config.allowed_user_id, std::nullopt}));
  NUVEX_TRY(manager->start_ephemeral_gateway(gateway_config, telegram));
  auto code = NUVEX_TRY(manager->generate_pairing_code("telegram"));
  base::Json ready = {{"state", "ready"}, {"code", code.code}, {"expires", code.expires_at}};
  if (int err = base::write_all(STDOUT_FILENO, ready.dump() + "\n"); err != 0)
    return base::fail(std::string("Failed to write the ready line: ") + std::strerror(err));

  const std::int64_t chat_id = NUVEX_TRY(parse_chat_id(config.allowed_user_id));
  {
    RelayThread relay({config.broker_url, config.broker_token}, telegram, chat_id);
    while (!relay.done() && !stop.is_cancelled()) {
      input.set_token(stop.child_with_deadline(base::deadline_after(kHeartbeatWait)));
      auto control = input.read_line(kControlLineLimit + 1);
      if (!control || control->empty() || control->size() > kControlLineLimit) break;
      if (base::trim_white_space(*control) != "heartbeat") break;
    }
  }
  manager->stop_all();
  return {};
}

}  // namespace nuvex::cli::gateway_command
