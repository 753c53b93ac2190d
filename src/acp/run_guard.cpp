#include "acp/run_guard.hpp"

#include <utility>

#include "acp/send_error.hpp"
#include "acp_sdk/errors.hpp"
#include "base/uuid.hpp"
#include "core/agents/agent.hpp"

namespace nuvex::acp {

std::string new_prompt_run_id() { return "run_" + base::uuid_v4(); }
std::string new_resumed_run_id() { return "resume_" + base::uuid_v4(); }

std::shared_ptr<std::mutex> SessionSteerLocks::lock_for(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto found = locks_.find(session_id);
  if (found != locks_.end()) {
    if (auto existing = found->second.lock()) return existing;
  }
  // Sessions come and go; entries nobody holds any more are dropped here.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto created = std::make_shared<std::mutex>();
  locks_.insert_or_assign(std::string(session_id), created);
  return created;
}

bool remove_run_and_discard_steers(execution::ActiveRunRegistry& registry, SessionSteerLocks& locks,
                                   std::string_view session_id, std::string_view run_id) {
  const auto lock = locks.lock_for(session_id);
  std::lock_guard held(*lock);
  auto agent = registry.remove_agent_run(session_id, run_id);
  if (!agent) return false;
  agent->discard_pending_steers(session_id);
  return true;
}

ActiveRunDropGuard::ActiveRunDropGuard(std::string session_id, std::string run_id,
                                       std::shared_ptr<execution::ActiveRunRegistry> registry,
                                       std::shared_ptr<SessionSteerLocks> steer_locks, base::CancellationToken token)
    : session_id_(std::move(session_id)),
      run_id_(std::move(run_id)),
      registry_(std::move(registry)),
      steer_locks_(std::move(steer_locks)),
      token_(std::move(token)) {}

ActiveRunDropGuard::~ActiveRunDropGuard() {
  token_.cancel();
  if (registry_ && steer_locks_) (void)remove_run_and_discard_steers(*registry_, *steer_locks_, session_id_, run_id_);
}

base::Expected<void, jsonrpc::ErrorObject> send_active_run_update(const acp_sdk::ClientConnection& connection,
                                                                  const std::string& session_id,
                                                                  const std::optional<std::string>& run_id) {
  acp_sdk::SessionInfoUpdate update;
  update.meta = base::Json{{"nuvex", base::Json{{"activeRunId", run_id ? base::Json(*run_id) : base::Json(nullptr)}}}};
  return sent(connection.session_update(acp_sdk::SessionNotification{session_id, std::move(update), std::nullopt}));
}

}  // namespace nuvex::acp
