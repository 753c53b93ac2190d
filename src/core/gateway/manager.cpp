#include "core/gateway/manager.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "core/gateway/handler/gateway_handler.hpp"
#include "core/gateway/pairing_store.hpp"
#include "core/gateway/records.hpp"
#include "core/gateway/telegram/telegram_gateway.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {

namespace {

constexpr const char* kTarget = "nuvex::gateway::manager";

// How long a stop waits for the messages still being handled (a turn that
// was just refused its approval winds down); what runs on after that ends
// with the process.
constexpr auto kInFlightGrace = std::chrono::seconds(5);

std::string secret_key(const std::string& gateway_type) { return "gateway_platform_config_" + gateway_type; }

// The saved entries; none when the setting is not there. A setting that is
// there but does not read is an error naming where it failed: it may hold
// an allow-list, which must neither be taken as absent nor written over.
base::Result<std::vector<SavedGatewayEntry>> read_saved_entries() {
  auto raw = config::Config::global().get_param<base::Json>("gateway_configs");
  if (!raw && raw.error().kind() == config::ConfigError::Kind::NotFound) return std::vector<SavedGatewayEntry>{};
  if (!raw) return base::fail("Failed to read the gateway_configs setting: " + raw.error().display());
  auto entries = base::read_with_path<std::vector<SavedGatewayEntry>>(*raw);
  if (entries) return std::move(*entries);
  std::string_view at = entries.error().path;
  return base::fail("Invalid gateway_configs setting" + (at == "." ? std::string() : " at " + std::string(at)) + ": " +
                    entries.error().error.message());
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

class InFlightSink final : public MessageSink {
 public:
  explicit InFlightSink(std::shared_ptr<GatewayHandler> handler) : handler_(std::move(handler)) {}

  const GatewayConfig& config() const override { return handler_->config(); }
  base::Result<void> handle_message(IncomingMessage message) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    auto handled = handler_->handle_message(std::move(message));
    std::lock_guard lock(mutex_);
    if (--active_ == 0) idle_.notify_all();
    return handled;
  }

  // Whether every message in hand was done with before `grace` ran out.
  bool wait_idle(std::chrono::seconds grace) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, grace, [&] { return active_ == 0; });
  }

 private:
  std::shared_ptr<GatewayHandler> handler_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
};

base::Result<std::shared_ptr<Gateway>> create_gateway(const GatewayConfig& config) {
  if (config.gateway_type == "telegram")
    return std::shared_ptr<Gateway>(NUVEX_TRY(telegram::TelegramGateway::create(config)));
  return base::fail("Unknown gateway type: " + config.gateway_type);
}

std::shared_ptr<GatewayManager> GatewayManager::create(std::shared_ptr<execution::AgentManager> agent_manager) {
  return std::make_shared<GatewayManager>(std::move(agent_manager), PairingStore::create());
}

GatewayManager::GatewayManager(std::shared_ptr<execution::AgentManager> agent_manager,
                               std::shared_ptr<PairingStore> pairing_store)
    : agent_manager_(std::move(agent_manager)), pairing_store_(std::move(pairing_store)) {}

GatewayManager::~GatewayManager() {
  for (auto& [type, instance] : running_)
    if (instance.thread.joinable()) instance.thread.detach();
}

base::Result<void> GatewayManager::start_gateway(const GatewayConfig& config, std::shared_ptr<Gateway> gateway) {
  NUVEX_TRY(start_gateway_internal(config, std::move(gateway)));
  return save_config(config);
}

base::Result<void> GatewayManager::start_ephemeral_gateway(const GatewayConfig& config,
                                                           std::shared_ptr<Gateway> gateway) {
  return start_gateway_internal(config, std::move(gateway));
}

base::Result<void> GatewayManager::start_gateway_internal(const GatewayConfig& config,
                                                          std::shared_ptr<Gateway> gateway) {
  const std::string type = config.gateway_type;
  {
    std::unique_lock lock(running_mutex_);
    if (running_.contains(type) || std::ranges::find(starting_, type) != starting_.end())
      return base::fail("Gateway '" + type + "' is already running");
    starting_.push_back(type);
  }
  auto unmark = [&] {
    std::unique_lock lock(running_mutex_);
    std::erase(starting_, type);
  };
  if (auto valid = gateway->validate_config(); !valid) {
    unmark();
    return valid;
  }
  auto handler = std::make_shared<GatewayHandler>(agent_manager_, pairing_store_, gateway, config);
  auto sink = std::make_shared<InFlightSink>(handler);
  Instance instance{config, handler, sink, gateway, base::CancellationToken(), {}};
  instance.thread = std::thread([sink, gateway, token = instance.token, type] {
    if (auto ran = gateway->start(sink, token); !ran)
      base::log::write(kTarget, base::log::Level::Error, "gateway stopped with error",
                       {{"gateway", type}, {"error", ran.error().full_message()}});
  });
  std::unique_lock lock(running_mutex_);
  std::erase(starting_, type);
  running_.emplace(type, std::move(instance));
  return {};
}

void GatewayManager::stop_instance(Instance& instance) {
  instance.handler->deny_pending_confirmations();
  instance.token.cancel();
  if (instance.thread.joinable()) instance.thread.join();
  if (!instance.sink->wait_idle(kInFlightGrace))
    base::log::write(kTarget, base::log::Level::Warn, "gateway stopped with messages still being handled",
                     {{"gateway", instance.config.gateway_type}});
  base::log::write(kTarget, base::log::Level::Info, "gateway stopped", {{"gateway", instance.config.gateway_type}});
}

base::Result<void> GatewayManager::stop_gateway(const std::string& gateway_type) {
  std::optional<Instance> instance;
  {
    std::unique_lock lock(running_mutex_);
    auto it = running_.find(gateway_type);
    if (it == running_.end()) return base::fail("Gateway '" + gateway_type + "' is not running");
    instance.emplace(std::move(it->second));
    running_.erase(it);
  }
  stop_instance(*instance);
  return {};
}

void GatewayManager::stop_all() {
  std::map<std::string, Instance> taken;
  {
    std::unique_lock lock(running_mutex_);
    taken.swap(running_);
  }
  for (auto& [type, instance] : taken) stop_instance(instance);
}

std::vector<PairedUserInfo> GatewayManager::paired_users(const std::string& platform) const {
  std::vector<PairedUserInfo> out;
  for (auto& paired : pairing_store_->list_paired_users(platform))
    out.push_back({paired.user.platform, paired.user.user_id, paired.user.display_name, paired.session_id,
                   paired.paired_at});
  return out;
}

std::vector<GatewayStatus> GatewayManager::status() const {
  std::vector<GatewayStatus> rows;
  std::set<std::string> running_types;
  {
    std::shared_lock lock(running_mutex_);
    for (const auto& [type, instance] : running_) {
      running_types.insert(type);
      rows.push_back({type, true, paired_users(type), instance.gateway->info()});
    }
  }
  for (const auto& saved : load_saved_configs())
    if (!running_types.contains(saved.gateway_type)) rows.push_back({saved.gateway_type, false, {}, {}});
  std::ranges::stable_sort(rows, {}, &GatewayStatus::gateway_type);
  return rows;
}

base::Result<PairingCode> GatewayManager::generate_pairing_code(const std::string& gateway_type) {
  PairingCode code{PairingStore::generate_code(), now_unix_seconds() + kPairingCodeLifetimeSeconds};
  NUVEX_TRY(PairingStore::store_pending_code_in(config::Config::global(), code.code, gateway_type, code.expires_at));
  return code;
}

base::Result<void> GatewayManager::unpair_user(const PlatformUser& user) { return pairing_store_->remove(user); }

base::Result<void> GatewayManager::save_config(const GatewayConfig& config) {
  const auto& store = config::Config::global();
  // Read before anything is written: entries that cannot be read are the
  // user's to mend, not to be replaced by this one alone.
  auto saved_entries = read_saved_entries();
  if (!saved_entries) return base::fail("failed to save gateway config: " + saved_entries.error().message());
  if (auto saved = store.set_secret(secret_key(config.gateway_type), config.platform_config); !saved)
    return base::fail("failed to save gateway secret: " + saved.error().display());
  auto entries = *saved_entries;
  std::erase_if(entries, [&](const SavedGatewayEntry& e) { return e.gateway_type == config.gateway_type; });
  entries.push_back(
      {config.gateway_type, config.max_sessions, allowed_user_ids_from_platform_config(config.platform_config)});
  // An entry saved as it stands is left as the user wrote it (ids as
  // numbers stay numbers).
  if (entries == *saved_entries) return {};
  if (auto written = store.set_param("gateway_configs", entries); !written)
    return base::fail("failed to save gateway config: " + written.error().display());
  return {};
}

std::vector<GatewayConfig> GatewayManager::load_saved_configs() {
  std::vector<GatewayConfig> configs;
  auto entries = read_saved_entries();
  if (!entries) {
    base::log::write(kTarget, base::log::Level::Warn, "saved gateways could not be read",
                     {{"error", entries.error().message()}});
    return configs;
  }
  for (auto& entry : *entries) {
    auto platform_config = config::Config::global().get_secret<base::Json>(secret_key(entry.gateway_type));
    if (!platform_config) {
      base::log::write(kTarget, base::log::Level::Warn, "skipping gateway with missing platform config secret",
                       {{"gateway", entry.gateway_type}, {"error", platform_config.error().display()}});
      continue;
    }
    // A stored configuration that is not an object cannot carry the saved
    // ids; it is loaded as it is, and the gateway refuses it when started.
    if (entry.allowed_user_ids && (platform_config->is_object() || platform_config->is_null()))
      (*platform_config)["allowed_user_ids"] = base::to_json_value(*entry.allowed_user_ids);
    configs.push_back({entry.gateway_type, std::move(*platform_config), entry.max_sessions});
  }
  return configs;
}

base::Result<std::optional<std::vector<std::string>>> saved_allowed_user_ids(const std::string& gateway_type) {
  for (auto& entry : NUVEX_TRY(read_saved_entries()))
    if (entry.gateway_type == gateway_type) return std::move(entry.allowed_user_ids);
  return std::nullopt;
}

}  // namespace nuvex::gateway
