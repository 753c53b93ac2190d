#pragma once

// The sessions of one ACP connection: the table of the sessions bound here
// with their agents, the set of those closed here, the steer locks, and the
// active runs the connection starts and ends. Binding a stored session to
// the connection (activation.cpp) and starting and ending its runs
// (active_runs.cpp) are the table's too: both read and write it together.
//
// The table holds the connection's services and its client end, so that a
// task it starts can keep all three alive by holding the table. Each map
// operation holds one plain mutex, only for that operation.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acp/connection.hpp"
#include "acp/method_context.hpp"
#include "acp/result_ext.hpp"
#include "acp/run_guard.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/mcp_server.hpp"
#include "base/cancellation.hpp"
#include "core/agents/agent.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::acp {

// The table entry of an ACP session. The agent manager's cache and running
// tasks hold the agent too: dropping the entry does not stop it.
struct NuvexAcpSession {
  std::shared_ptr<agents::Agent> agent;
};

struct AgentPreparation {
  std::shared_ptr<agents::Agent> agent;
  // Empty when the agent already existed.
  std::vector<agents::ExtensionLoadResult> extension_results;
};

class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  SessionTable(std::shared_ptr<const MethodContext> context, std::shared_ptr<Connection> connection);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;
  ~SessionTable();

  const MethodContext& context() const { return *context_; }
  Connection& connection() const { return *connection_; }

  // ---- the table (each call one map operation under the lock) ----

  // Inserts or replaces; a replaced entry's agent handle is released.
  void register_acp_session(const std::string& session_id, NuvexAcpSession session);
  std::optional<NuvexAcpSession> remove_acp_session(std::string_view session_id);
  std::optional<NuvexAcpSession> find_acp_session(std::string_view session_id) const;

  // ---- closed sessions ----

  // True when the id was not in the set yet.
  bool mark_session_closed(const std::string& session_id);
  // True when the id was in the set.
  bool unmark_session_closed(std::string_view session_id);
  bool is_session_closed(std::string_view session_id) const;

  const std::shared_ptr<SessionSteerLocks>& steer_locks() const { return steer_locks_; }

  // ---- activation (activation.cpp) ----

  // The session's agent on this connection: the table's, or, for a stored
  // session not bound here yet, prepared and registered. -32002 "Session not
  // found: <id>" while the session is closed here, before the first message
  // of the connection, and when no such session is stored.
  AcpResult<std::shared_ptr<agents::Agent>> get_session_agent(std::string_view session_id,
                                                              const base::CancellationToken& token = {});
  // Brings the stored session in line with the client's working directory
  // and MCP servers and fills in a missing provider and model; writes (and
  // evicts the cached agent) only when something changed.
  AcpResult<session::Session> prepare_session_for_activation(const session::Session& session,
                                                             const std::filesystem::path& working_dir,
                                                             const std::vector<acp_sdk::McpServer>& mcp_servers,
                                                             bool include_messages,
                                                             const base::CancellationToken& token);
  // `fresh`: the row was written by this very request (a new session), so
  // an agent built now needs no second read of it.
  AcpResult<AgentPreparation> prepare_acp_session_agent(const acp_sdk::ClientConnection& connection,
                                                        const session::Session& session, bool fresh = false);
  // `prepare_acp_session_agent`, then `register_acp_session_agent`.
  AcpResult<AgentPreparation> activate_acp_session(const acp_sdk::ClientConnection& connection,
                                                   const session::Session& session, bool fresh = false);
  // Enters the agent in the table and subscribes the client to its
  // provider's thinking-effort changes; never fails.
  void register_acp_session_agent(const std::string& session_id, const std::shared_ptr<agents::Agent>& agent);
  void subscribe_thinking_effort_updates(const std::string& session_id, const std::shared_ptr<agents::Agent>& agent);
  // The session without its messages; internal "Failed to reload session: ...".
  AcpResult<session::Session> reload_session(std::string_view session_id, const base::CancellationToken& token);

  // ---- active runs (active_runs.cpp) ----

  // The session's run, unless it is closed here or already runs a turn or a
  // live interaction (-32002 / -32602).
  AcpResult<void> start_active_run(const std::string& session_id, std::string run_id, base::CancellationToken token,
                                   std::shared_ptr<agents::Agent> agent);
  // Ends the run with exactly `run_id` and drops its unused steers; for a
  // session closed meanwhile, also its table entry and cached agent.
  void clear_active_run(const std::string& session_id, std::string_view run_id);
  ActiveRunDropGuard active_run_guard(std::string session_id, std::string run_id, base::CancellationToken token) const;

 private:
  // Declaration order is release order in reverse: the table (agent
  // handles) goes before the services those agents were built with.
  std::shared_ptr<const MethodContext> context_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<SessionSteerLocks> steer_locks_ = std::make_shared<SessionSteerLocks>();
  mutable std::mutex sessions_mu_;
  std::map<std::string, NuvexAcpSession, std::less<>> sessions_;
  mutable std::mutex closed_mu_;
  std::set<std::string, std::less<>> closed_sessions_;
};

}  // namespace nuvex::acp
