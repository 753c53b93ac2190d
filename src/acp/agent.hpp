#pragma once

// The agent side of one ACP connection: a thin router around the
// connection's four parts. The server factory builds one per connection;
// the connection's handler routes every message to one of its entry points,
// each of which hands the message to the operation that answers it:
// - `MethodContext` (method_context.hpp): the services every operation
//   reads, handed in once;
// - `Connection` (connection.hpp): the client end, what the client declared
//   at "initialize", and the forwarders of background changes;
// - `SessionTable` (session_table.hpp): the sessions bound here, closed
//   here, their activation and their active runs;
// - the operations: turn/ (prompt, forwarding, cancel, permission,
//   elicitation, steer, live delegation), sessions/ (new, load, fork, close,
//   delete, list, modes, config options, replay) and methods/ (the
//   "_nuvex/unstable/" families), free functions over those parts.
//
// Operations run either in place on the connection's reader thread (they
// must not wait for the client) or as connection tasks, each holding its own
// shared handle. The entry points are defined in router/agent.cpp, which
// sits above the folders of the operations it calls.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "acp/live_voice.hpp"
#include "acp/method_context.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_extensions.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/authenticate.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "acp_sdk/types/prompt.hpp"
#include "acp_sdk/types/session.hpp"
#include "base/cancellation.hpp"
#include "base/json.hpp"
#include "base/task_pool.hpp"
#include "core/execution/active_run.hpp"
#include "core/execution/manager.hpp"
#include "core/inventory/service.hpp"
#include "core/scheduler_trait/scheduler_trait.hpp"
#include "core/session/session_manager.hpp"
#include "jsonrpc/peer.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::acp {

// What a connection's agent is built from (the server factory fills it):
// the services of its methods, which the agent then holds as its context.
using NuvexAcpAgentParts = MethodContext;

class NuvexAcpAgent : public std::enable_shared_from_this<NuvexAcpAgent> {
 public:
  // Starts the warm-up of the session database (a failure there is left for
  // the first session operation to meet); never fails.
  static std::shared_ptr<NuvexAcpAgent> create(NuvexAcpAgentParts parts);

  NuvexAcpAgent(const NuvexAcpAgent&) = delete;
  NuvexAcpAgent& operator=(const NuvexAcpAgent&) = delete;
  ~NuvexAcpAgent();

  // ---- the parts ----

  const MethodContext& context() const { return *context_; }
  Connection& connection() const { return *connection_; }
  SessionTable& sessions() const { return *sessions_; }

  // ---- standard methods ----

  // Records the client's declarations (first call only) and answers with
  // this agent's capabilities and identity (`initialize_response`); never
  // fails.
  Json on_initialize(const acp_sdk::InitializeRequest& request);
  // Accepted whatever its method; nothing is stored.
  acp_sdk::AuthenticateResponse on_authenticate(const acp_sdk::AuthenticateRequest& request);

  // Connection tasks: each answers its request with what it returns.
  AcpResult<acp_sdk::NewSessionResponse> on_new_session(const acp_sdk::NewSessionRequest& request,
                                                        const acp_sdk::ClientConnection& connection,
                                                        const base::CancellationToken& token);
  AcpResult<acp_sdk::LoadSessionResponse> on_load_session(const acp_sdk::LoadSessionRequest& request,
                                                          const acp_sdk::ClientConnection& connection,
                                                          const base::CancellationToken& token);
  AcpResult<acp_sdk::PromptResponse> on_prompt(const acp_sdk::PromptRequest& request,
                                               const acp_sdk::ClientConnection& connection,
                                               const base::CancellationToken& token);
  AcpResult<acp_sdk::SetSessionConfigOptionResponse> on_set_config_option(
      const acp_sdk::SetSessionConfigOptionRequest& request, const acp_sdk::ClientConnection& connection,
      const base::CancellationToken& token);
  AcpResult<acp_sdk::SetSessionModeResponse> on_set_mode(const acp_sdk::SetSessionModeRequest& request,
                                                         const acp_sdk::ClientConnection& connection,
                                                         const base::CancellationToken& token);
  AcpResult<acp_sdk::ListSessionsResponse> on_list_sessions(const acp_sdk::ListSessionsRequest& request,
                                                            const base::CancellationToken& token);
  AcpResult<acp_sdk::DeleteSessionResponse> on_delete_session(const acp_sdk::DeleteSessionRequest& request,
                                                              const base::CancellationToken& token);
  AcpResult<acp_sdk::CloseSessionResponse> on_close_session(const acp_sdk::CloseSessionRequest& request,
                                                            const base::CancellationToken& token);
  AcpResult<acp_sdk::ForkSessionResponse> on_fork_session(const acp_sdk::ForkSessionRequest& request,
                                                          const acp_sdk::ClientConnection& connection,
                                                          const base::CancellationToken& token);
  // In place, before the next message is read; reports nothing to the client.
  void on_cancel(const acp_sdk::CancelNotification& notification);

  // After a reply of session/new, load or fork: the set-up notifications;
  // failures are logged only.
  void send_setup_notifications_after_reply(
      const acp_sdk::ClientConnection& connection, const std::string& session_id, const base::CancellationToken& token,
      std::string_view failure_log = "Failed to send ACP session setup notifications");
  // After the reply of a provider change: the refresh of the new provider's
  // model list, which sends the session's options again once it is stored.
  void spawn_config_change_refresh(const acp_sdk::ClientConnection& connection, const std::string& session_id,
                                   const std::string& provider_id);

  // ---- the product's own methods ----

  // Answers one request that no standard row took, as a connection task,
  // with exactly one reply (methods/dispatch.hpp).
  void dispatch_custom_request(std::string method, Json params, jsonrpc::Responder responder,
                               acp_sdk::ClientConnection connection, base::CancellationToken token = {});
  // One row of the method table, answered as JSON (methods/dispatch.hpp).
  AcpResult<Json> handle_custom_request(std::string_view method, Json params,
                                        const acp_sdk::ClientConnection& connection,
                                        const base::CancellationToken& token);

 private:
  explicit NuvexAcpAgent(NuvexAcpAgentParts parts);
  void start_warm_up();

  // Declaration order is release order in reverse: the table (agent
  // handles) goes before the services those agents were built with.
  std::shared_ptr<const MethodContext> context_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<SessionTable> sessions_;
  // The warm-up reads the environment and the settings root, so the agent
  // waits for it as it goes: nothing of it runs on past the agent.
  std::optional<base::JoinHandle<void>> warm_up_;
};

}  // namespace nuvex::acp
