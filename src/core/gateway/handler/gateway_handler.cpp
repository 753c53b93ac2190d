#include "core/gateway/handler/gateway_handler.hpp"

#include <utility>

#include "base/log.hpp"
#include "core/gateway/pairing_store.hpp"
#include "store/config/paths.hpp"

namespace nuvex::gateway {

std::optional<std::set<std::string>> allowed_user_ids_from_config(const base::Json& platform_config) {
  auto ids = allowed_user_ids_from_platform_config(platform_config);
  if (!ids) return std::nullopt;
  return std::set<std::string>(ids->begin(), ids->end());
}

std::filesystem::path gateway_working_dir(const std::string& platform, const std::string& user_id) {
  return config::Paths::config_dir() / "gateway" / platform / user_id;
}

GatewayHandler::GatewayHandler(std::shared_ptr<execution::AgentManager> agent_manager,
                               std::shared_ptr<PairingStore> pairing_store, std::shared_ptr<Gateway> gateway,
                               GatewayConfig config)
    : config_(std::move(config)),
      agent_manager_(std::move(agent_manager)),
      pairing_store_(std::move(pairing_store)),
      gateway_(std::move(gateway)),
      pending_confirmations_(std::make_shared<PendingConfirmations>()),
      turn_locks_(std::make_shared<PerUserLocks>()),
      approval_locks_(std::make_shared<PerUserLocks>()),
      pairing_attempts_(std::make_shared<PairingAttempts>()),
      allowed_user_ids_(allowed_user_ids_from_config(config_.platform_config)) {}

std::shared_ptr<PerUserLock> GatewayHandler::per_user_lock(PerUserLocks& table, const PlatformUser& user) {
  std::lock_guard guard(table.mutex);
  auto& slot = table.entries[user];
  if (!slot) slot = std::make_shared<PerUserLock>();
  return slot;
}

void GatewayHandler::prune_per_user_lock(PerUserLocks& table, const PlatformUser& user) {
  std::lock_guard guard(table.mutex);
  auto it = table.entries.find(user);
  if (it != table.entries.end() && it->second.use_count() == 1) table.entries.erase(it);
}

base::Result<void> GatewayHandler::run_in_user_queue(PerUserLocks& table, const PlatformUser& user,
                                                     PerUserLock::Job job) {
  auto lock = per_user_lock(table, user);
  bool queued = false;
  {
    std::lock_guard guard(lock->mutex);
    queued = lock->working;
    if (queued) lock->jobs.push_back(std::move(job));
    lock->working = true;
  }
  // Whatever of this user comes next now queues behind this job.
  message_placed();
  if (queued) return {};
  // This task works the queue: its own job first, then whatever arrived
  // meanwhile, in order. Only its own result is returned; the others' callers
  // have already gone, so their failures are logged here.
  auto own = job();
  job = nullptr;
  for (;;) {
    PerUserLock::Job next;
    {
      std::lock_guard guard(lock->mutex);
      if (lock->jobs.empty()) {
        lock->working = false;
        break;
      }
      next = std::move(lock->jobs.front());
      lock->jobs.pop_front();
    }
    if (auto r = next(); !r) base::log::error("error handling Telegram message", {{"error", r.error().full_message()}});
  }
  lock.reset();
  prune_per_user_lock(table, user);
  return own;
}

}  // namespace nuvex::gateway
