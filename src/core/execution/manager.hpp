#pragma once

// The live agents of a process, one per session id, for hosts that serve
// many sessions (the ACP server, the messaging gateway, the orchestrator of
// subagent sessions). A bounded least-recently-used table keeps the agents;
// one that is not there is rebuilt from its stored session, and a creation
// lock per session keeps two callers from building the same agent at once.
// It also keeps one cancellation token per session for the operation the
// orchestrator runs on it.
//
// Locking: `sessions_mu_` guards the table and is taken for every lookup
// (a lookup refreshes recency); while it is held only leaf locks are taken
// (`cancel_tokens_mu_` for reading and an agent's running-turn count), to
// keep busy agents from being evicted. A build takes `creation_locks_mu_`
// briefly, then the session's creation mutex for the whole build, then
// `sessions_mu_` briefly (twice) and `default_provider_mu_` for reading
// around the provider fallback. No other lock is held while a provider or an
// extension is called.

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/agents/agent.hpp"

namespace nuvex::execution {

// What a caller adds to the manager's template for one agent. Each value
// replaces the template's, absent ones included.
struct RuntimeContext {
  std::optional<agents::mcp_client::NuvexMcpHostInfo> host_info;
  std::optional<base::Sender<session::SessionNameUpdate>> session_name_sender;
  std::optional<bool> mcp_apps_enabled;
  std::optional<bool> use_login_shell_path;
  // The session's row as its caller has just written it (a session created
  // a moment ago, which no one else can have changed yet): a new agent is
  // built on it instead of on a second read. Ignored for another id.
  std::optional<session::Session> stored_session;
};

struct AgentManagerGetResult {
  // One entry per extension the rebuild tried to load; empty when the agent
  // was not built by this call.
  std::vector<agents::ExtensionLoadResult> extension_results;
  std::shared_ptr<agents::Agent> agent;
  // True only when this call built the agent.
  bool created = false;
};

class AgentManager {
 public:
  static constexpr std::size_t kDefaultCapacity = 100;

  // Holds at most `max_agents` idle agents (100 when absent or 0).
  static std::shared_ptr<AgentManager> create(std::optional<std::size_t> max_agents, agents::AgentConfig config);

  // The process-wide manager, built on first use from the settings and the
  // process-wide session and permission stores. A failure to open those
  // stores is returned and not kept, so the next call tries again.
  static base::Result<std::shared_ptr<AgentManager>> instance();

  // NUVEX_MAX_ACTIVE_AGENTS, or 100 when it is unset, unreadable or 0.
  static std::size_t capacity_from_settings();

  AgentManager(std::size_t capacity, agents::AgentConfig config);
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  std::size_t capacity() const { return capacity_; }
  // The session store every agent of this manager works on.
  const std::shared_ptr<session::SessionManager>& sessions() const { return config_.session_manager; }

  base::Result<std::shared_ptr<agents::Agent>> get_or_create_agent(std::string_view session_id);
  base::Result<AgentManagerGetResult> get_or_create_agent_with_runtime_context(std::string_view session_id,
                                                                               RuntimeContext context);

  // Drops the session's creation-lock entry unless someone else holds it.
  void prune_creation_lock(std::string_view session_id);
  // Cancels the session's registered operation and drops its agent.
  void remove_session_if_loaded(std::string_view session_id);

  bool is_session_busy(std::string_view session_id) const;
  // Fails with "Session '<id>' is currently busy" when one is registered.
  base::Result<void> try_register_cancel_token(std::string_view session_id, base::CancellationToken token);
  // Forgets the token without cancelling it.
  void unregister_cancel_token(std::string_view session_id);
  // Cancels the registered token, which stays registered; fails with
  // "No active operation for session <id>" when there is none.
  base::Result<void> cancel_session(std::string_view session_id) const;

  // Most recently used first.
  std::vector<std::string> list_active_session_ids() const;

  // The provider a freshly built agent gets when its session restores none.
  void set_default_provider(std::shared_ptr<provider_types::Provider> provider);

  // Whether the session has a creation-lock entry (for diagnostics).
  bool has_creation_lock(std::string_view session_id) const;

 private:
  // Least recently used last; the index points into the list.
  struct Entry {
    std::string session_id;
    std::shared_ptr<agents::Agent> agent;
  };
  using Order = std::list<Entry>;

  // The session's agent, made most recent; null when not cached. Needs
  // `sessions_mu_` held exclusively.
  std::shared_ptr<agents::Agent> touch_locked(std::string_view session_id);
  // Inserts the new agent as most recent, then evicts idle entries from the
  // least recent end while the table is over capacity. Needs `sessions_mu_`
  // held exclusively; returns the evicted entries, to be dropped after
  // the lock is released.
  // An agent with a running turn or a registered operation is never evicted:
  // the next lookup would build a second agent for the same session. While
  // every entry is busy the table grows past its capacity, and shrinks back
  // at later inserts once entries are idle.
  std::vector<Entry> insert_locked(const std::string& session_id, std::shared_ptr<agents::Agent> agent);

  base::Result<AgentManagerGetResult> create_agent_locked(const std::string& session_id, RuntimeContext context);

  const std::size_t capacity_;
  const agents::AgentConfig config_;

  mutable std::shared_mutex sessions_mu_;
  Order order_;
  std::map<std::string, Order::iterator, std::less<>> index_;
  // Set while every entry is busy and the table is over capacity, so that
  // condition is logged once each time it starts.
  bool over_capacity_ = false;

  mutable std::shared_mutex default_provider_mu_;
  std::shared_ptr<provider_types::Provider> default_provider_;

  mutable std::shared_mutex cancel_tokens_mu_;
  std::map<std::string, base::CancellationToken, std::less<>> cancel_tokens_;

  mutable std::mutex creation_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> creation_locks_;
};

}  // namespace nuvex::execution
