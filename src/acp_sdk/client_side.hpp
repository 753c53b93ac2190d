#pragma once

// The client end of an ACP connection: typed calls of every agent method,
// and a `Client` that answers the agent's requests and receives its
// notifications.
//
// Threading: notifications reach the `Client` on the connection's reader
// thread in arrival order (so "session/update" kinds are seen in the order
// the agent sent them); requests of the agent run as connection tasks on the
// task pool, so an answer may take as long as a user does while the reader
// keeps reading. The typed calls block the calling thread, never the reader.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/authenticate.hpp"
#include "acp_sdk/types/elicitation.hpp"
#include "acp_sdk/types/fs.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "acp_sdk/types/permission.hpp"
#include "acp_sdk/types/prompt.hpp"
#include "acp_sdk/types/session.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "acp_sdk/types/terminal.hpp"
#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "jsonrpc/peer.hpp"
#include "jsonrpc/transport.hpp"

namespace nuvex::acp_sdk {

// What a client does with the agent's messages. Every typed member answers
// -32601 "Method not found" unless overridden; notifications are dropped.
class Client {
 public:
  virtual ~Client() = default;

  // Every request of the agent, on a connection task; `token` is cancelled
  // when the connection ends. The default reads the params into the
  // method's record (-32602 with {"error","json","phase"} when they do not
  // read), calls the typed member below and writes its answer; any other
  // method goes to `ext_method`.
  virtual base::Expected<Json, jsonrpc::ErrorObject> handle_request(std::string_view method, const Json& params,
                                                                    const base::CancellationToken& token);
  // Every notification of the agent, on the reader thread in arrival order.
  // The default reads "session/update" and "elicitation/complete" into their
  // records (logging and dropping those that do not read) and hands any
  // other to `ext_notification`.
  virtual void handle_notification(std::string_view method, const Json& params);

  virtual base::Expected<RequestPermissionResponse, jsonrpc::ErrorObject> request_permission(
      const RequestPermissionRequest& request);
  virtual base::Expected<ReadTextFileResponse, jsonrpc::ErrorObject> read_text_file(const ReadTextFileRequest& request);
  virtual base::Expected<WriteTextFileResponse, jsonrpc::ErrorObject> write_text_file(
      const WriteTextFileRequest& request);
  virtual base::Expected<CreateTerminalResponse, jsonrpc::ErrorObject> create_terminal(
      const CreateTerminalRequest& request);
  virtual base::Expected<TerminalOutputResponse, jsonrpc::ErrorObject> terminal_output(
      const TerminalOutputRequest& request);
  virtual base::Expected<ReleaseTerminalResponse, jsonrpc::ErrorObject> release_terminal(
      const ReleaseTerminalRequest& request);
  virtual base::Expected<WaitForTerminalExitResponse, jsonrpc::ErrorObject> wait_for_terminal_exit(
      const WaitForTerminalExitRequest& request);
  virtual base::Expected<KillTerminalResponse, jsonrpc::ErrorObject> kill_terminal(const KillTerminalRequest& request);
  virtual base::Expected<CreateElicitationResponse, jsonrpc::ErrorObject> create_elicitation(
      const CreateElicitationRequest& request);
  // A request of a method this interface does not name.
  virtual base::Expected<Json, jsonrpc::ErrorObject> ext_method(std::string_view method, const Json& params);

  virtual void session_update(const SessionNotification& notification);
  virtual void complete_elicitation(const CompleteElicitationNotification& notification);
  // A notification of a method this interface does not name.
  virtual void ext_notification(std::string_view method, const Json& params);
};

// How long one write to the agent may wait for it to take the bytes, for
// the writes no deadline or token bounds: an agent that stops reading its
// input costs a caller (a turn cancelling its prompt, an answer to the
// agent's own request) this long, not a thread for good.
inline constexpr std::chrono::milliseconds kAgentWriteTimeout{30000};

// One connection to an agent over `transport`, served until either side
// closes it. Destroying it closes the connection and waits (a few seconds
// at most) for the client's running answers. Every write is bounded by
// `write_timeout`, those of a request also by its deadline and token; a
// write cut half-way ends the connection.
class ClientSideConnection {
 public:
  ClientSideConnection(std::unique_ptr<jsonrpc::Transport> transport, std::shared_ptr<Client> client,
                       std::chrono::milliseconds write_timeout = kAgentWriteTimeout);
  ~ClientSideConnection();
  ClientSideConnection(const ClientSideConnection&) = delete;
  ClientSideConnection& operator=(const ClientSideConnection&) = delete;

  CallResult<InitializeResponse> initialize(const InitializeRequest& request, const base::CancellationToken& token = {},
                                            base::Deadline deadline = {});
  CallResult<AuthenticateResponse> authenticate(const AuthenticateRequest& request,
                                                const base::CancellationToken& token = {},
                                                base::Deadline deadline = {});
  CallResult<LogoutResponse> logout(const LogoutRequest& request, const base::CancellationToken& token = {},
                                    base::Deadline deadline = {});
  CallResult<NewSessionResponse> new_session(const NewSessionRequest& request,
                                             const base::CancellationToken& token = {}, base::Deadline deadline = {});
  CallResult<LoadSessionResponse> load_session(const LoadSessionRequest& request,
                                               const base::CancellationToken& token = {}, base::Deadline deadline = {});
  CallResult<ForkSessionResponse> fork_session(const ForkSessionRequest& request,
                                               const base::CancellationToken& token = {}, base::Deadline deadline = {});
  CallResult<ResumeSessionResponse> resume_session(const ResumeSessionRequest& request,
                                                   const base::CancellationToken& token = {},
                                                   base::Deadline deadline = {});
  CallResult<ListSessionsResponse> list_sessions(const ListSessionsRequest& request,
                                                 const base::CancellationToken& token = {},
                                                 base::Deadline deadline = {});
  CallResult<CloseSessionResponse> close_session(const CloseSessionRequest& request,
                                                 const base::CancellationToken& token = {},
                                                 base::Deadline deadline = {});
  CallResult<DeleteSessionResponse> delete_session(const DeleteSessionRequest& request,
                                                   const base::CancellationToken& token = {},
                                                   base::Deadline deadline = {});
  CallResult<SetSessionModeResponse> set_session_mode(const SetSessionModeRequest& request,
                                                      const base::CancellationToken& token = {},
                                                      base::Deadline deadline = {});
  CallResult<SetSessionConfigOptionResponse> set_session_config_option(const SetSessionConfigOptionRequest& request,
                                                                       const base::CancellationToken& token = {},
                                                                       base::Deadline deadline = {});
  CallResult<PromptResponse> prompt(const PromptRequest& request, const base::CancellationToken& token = {},
                                    base::Deadline deadline = {});
  // "session/cancel", a notification.
  base::Expected<void, jsonrpc::CallError> cancel(const CancelNotification& notification);

  // Any method, untyped (the product's own ones, or params a typed call
  // cannot write). Cancelled or past the deadline, the request is forgotten
  // (Closed with detail "cancelled" / "timed out").
  jsonrpc::Response request(std::string_view method, Json params, const base::CancellationToken& token = {},
                            base::Deadline deadline = {});
  // Sends a request and leaves waiting for its answer to the caller, so that
  // several may be outstanding on one thread.
  base::Expected<jsonrpc::PendingRequest, jsonrpc::CallError> start_request(std::string_view method, Json params);
  // Params null are left out of the message.
  base::Expected<void, jsonrpc::CallError> notify(std::string_view method, Json params);

  // Ends the connection (idempotent): the agent sees the end of its input.
  void close();
  bool is_closed() const;
  // Waits until the connection has ended (either side); false when the
  // deadline passed first.
  bool wait_closed(base::Deadline deadline = {}) const;

 private:
  struct Ended {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Ended> ended_;
  std::shared_ptr<jsonrpc::Peer> peer_;
};

}  // namespace nuvex::acp_sdk
