#include "acp/agent.hpp"

#include <utility>

#include "acp/extensions.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"

namespace nuvex::acp {

std::shared_ptr<NuvexAcpAgent> NuvexAcpAgent::create(NuvexAcpAgentParts parts) {
  std::shared_ptr<NuvexAcpAgent> agent(new NuvexAcpAgent(std::move(parts), base::unbounded_channel<std::string>()));
  agent->start_warm_up();
  return agent;
}

NuvexAcpAgent::NuvexAcpAgent(NuvexAcpAgentParts parts, base::Channel<std::string> thinking_effort_queue)
    : provider_factory_(std::move(parts.provider_factory)),
      builtins_(std::move(parts.builtins)),
      source_roots_(std::move(parts.source_roots)),
      session_cwd_(std::move(parts.session_cwd)),
      active_runs_(std::move(parts.active_runs)),
      live_voice_(std::move(parts.live_voice)),
      session_storage_(std::move(parts.session_storage)),
      session_manager_(std::move(parts.session_manager)),
      permission_manager_(std::move(parts.permission_manager)),
      provider_inventory_(std::move(parts.provider_inventory)),
      agent_manager_(std::move(parts.agent_manager)),
      disable_session_naming_(parts.disable_session_naming),
      agent_version_(std::move(parts.agent_version)),
      scheduler_(std::move(parts.scheduler)),
      thinking_effort_sender_(std::move(thinking_effort_queue.sender)),
      thinking_effort_updates_(std::move(thinking_effort_queue.receiver)) {}

NuvexAcpAgent::~NuvexAcpAgent() = default;

void NuvexAcpAgent::start_warm_up() {
  if (!session_storage_) return;
  // Opening the pool creates or migrates the database ahead of the first
  // request. Its failure is left to that request, which meets it again and
  // reports it.
  base::spawn([storage = session_storage_] { (void)storage->pool(base::CancellationToken{}); }).detach();
}

void NuvexAcpAgent::remember_client_connection(const acp_sdk::ClientConnection& connection) {
  client_connection_.set(connection);
}

void NuvexAcpAgent::start_thinking_effort_update_forwarder(const acp_sdk::ClientConnection& connection) {
  std::lock_guard lock(thinking_effort_mu_);
  if (thinking_effort_connection_) return;
  thinking_effort_connection_ = connection;
  start_thinking_effort_forwarder_locked();
}

void NuvexAcpAgent::start_thinking_effort_forwarder_locked() {
  if (!thinking_effort_subscribed_ || !thinking_effort_connection_ || !thinking_effort_updates_) return;
  auto receiver = std::move(*thinking_effort_updates_);
  thinking_effort_updates_.reset();
  // An independent task: it ends when the queue closes (this agent, which
  // holds a sender, is gone and so are the subscriptions) or when the agent
  // is no longer there to build an update.
  base::spawn([weak = weak_from_this(), connection = *thinking_effort_connection_,
               receiver = std::move(receiver)]() mutable {
    for (;;) {
      auto session_id = receiver.recv();
      if (!session_id) return;
      auto agent = weak.lock();
      if (!agent) return;
      agent->forward_thinking_effort_update(connection, *session_id);
    }
  }).detach();
}

// ---- session table ----

void NuvexAcpAgent::register_acp_session(const std::string& session_id, NuvexAcpSession session) {
  NuvexAcpSession replaced;  // released after the lock
  std::lock_guard lock(sessions_mu_);
  auto [it, inserted] = sessions_.try_emplace(session_id);
  replaced = std::exchange(it->second, std::move(session));
}

std::optional<NuvexAcpSession> NuvexAcpAgent::remove_acp_session(std::string_view session_id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  NuvexAcpSession removed = std::move(it->second);
  sessions_.erase(it);
  return removed;
}

std::optional<NuvexAcpSession> NuvexAcpAgent::find_acp_session(std::string_view session_id) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool NuvexAcpAgent::mark_session_closed(const std::string& session_id) {
  std::lock_guard lock(closed_mu_);
  return closed_sessions_.insert(session_id).second;
}

bool NuvexAcpAgent::unmark_session_closed(std::string_view session_id) {
  std::lock_guard lock(closed_mu_);
  auto it = closed_sessions_.find(session_id);
  if (it == closed_sessions_.end()) return false;
  closed_sessions_.erase(it);
  return true;
}

bool NuvexAcpAgent::is_session_closed(std::string_view session_id) const {
  std::lock_guard lock(closed_mu_);
  return closed_sessions_.find(session_id) != closed_sessions_.end();
}

AcpResult<session::ExtensionData> NuvexAcpAgent::build_enabled_extensions_data(
    const config::Config& config, const session::Session& session, const std::vector<acp_sdk::McpServer>& mcp_servers,
    const std::optional<std::vector<protocol_types::NuvexExtension>>& requested,
    const std::optional<std::vector<config::ExtensionConfig>>& recipe_extensions) const {
  return acp::build_enabled_extensions_data(builtins_, config, session, mcp_servers, requested, recipe_extensions,
                                            extensions::nuvex_extensions_to_configs);
}

}  // namespace nuvex::acp
