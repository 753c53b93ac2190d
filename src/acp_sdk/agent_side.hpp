#pragma once

// The agent end of an ACP connection, on the ordered `jsonrpc::Peer`.
//
// `serve_agent_side` runs one connection: every incoming request and
// notification goes to the `MessageHandler` on the connection's reader
// thread, one at a time, in arrival order; nothing further is read until the
// handler returns. A handler answers cheap requests in place and hands the
// others, with their responder, to connection tasks
// (`ClientConnection::spawn_task`), which run on the task pool side by side
// and may answer in any order. Answers to the agent's own requests never
// reach the handler: the peer hands them to the waiting request.
//
// Nothing that runs on the reader thread may wait for a message from the
// client (it would wait on itself): requests to the client are sent from
// connection tasks, or with `send_request` and a callback.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "acp_sdk/errors.hpp"
#include "acp_sdk/types/elicitation.hpp"
#include "acp_sdk/types/fs.hpp"
#include "acp_sdk/types/permission.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "acp_sdk/types/terminal.hpp"
#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "jsonrpc/peer.hpp"
#include "jsonrpc/transport.hpp"

namespace nuvex::acp_sdk {

// The -32602 "Invalid params" answer to params that do not read: data
// {"error": the reader's message, "json": the params as received,
// "phase": "deserialization"}.
jsonrpc::ErrorObject params_error(const base::Error& error, const Json& params);

// Reads a request's or notification's params into its record.
template <class T>
base::Expected<T, jsonrpc::ErrorObject> read_params(const Json& params) {
  auto read = base::read_json_value<T>(params);
  if (!read) return std::unexpected(params_error(read.error(), params));
  return std::move(*read);
}

// Outcome of a typed request to the other side: its answer read as the
// response record, or why there is none. An answer that does not read as
// the record comes back as `Remote` with an internal error whose data is
// {"error", "json", "phase": "deserialization"}.
template <class R>
using CallResult = base::Expected<R, jsonrpc::CallError>;

// Reads an answer into R (see `CallResult`).
template <class R>
CallResult<R> read_answer(jsonrpc::Response answer);

// A handle on the client end of one agent-side connection. Cheap to copy;
// copies may be kept anywhere (connection tasks, background tasks) and do
// not keep the connection alive: once it has ended, every call fails with
// `CallError::Kind::Closed` and `spawn_task` refuses. Thread-safe.
class ClientConnection {
 public:
  // A handle on no connection: always closed.
  ClientConnection() = default;
  explicit ClientConnection(std::weak_ptr<jsonrpc::Peer> peer) : peer_(std::move(peer)) {}

  // Params null are left out of the message.
  base::Expected<void, jsonrpc::CallError> notify(std::string_view method, Json params) const;
  // "session/update".
  base::Expected<void, jsonrpc::CallError> session_update(const SessionNotification& notification) const;
  // "elicitation/complete".
  base::Expected<void, jsonrpc::CallError> complete_elicitation(
      const CompleteElicitationNotification& notification) const;

  // Sends a request and waits for its answer. Blocks: call it only from a
  // connection task (or another thread that is not the reader), never from
  // the message handler itself. Cancelled or past the deadline, the request
  // is forgotten and comes back as Closed with detail "cancelled" /
  // "timed out".
  jsonrpc::Response request(std::string_view method, Json params, const base::CancellationToken& token = {},
                            base::Deadline deadline = {}) const;
  // Sends a request; its answer (or Closed when the connection ends first)
  // goes to `on_answer`, run as a connection task. Never blocks for the
  // answer, so the message handler may use it. Fails with Send or Closed
  // without calling `on_answer`.
  base::Expected<void, jsonrpc::CallError> send_request(
      std::string_view method, Json params, std::move_only_function<void(jsonrpc::Response)> on_answer) const;

  // Typed requests of the agent to the client; blocking like `request`.
  CallResult<RequestPermissionResponse> request_permission(const RequestPermissionRequest& request,
                                                           const base::CancellationToken& token = {},
                                                           base::Deadline deadline = {}) const;
  CallResult<ReadTextFileResponse> read_text_file(const ReadTextFileRequest& request,
                                                  const base::CancellationToken& token = {},
                                                  base::Deadline deadline = {}) const;
  CallResult<WriteTextFileResponse> write_text_file(const WriteTextFileRequest& request,
                                                    const base::CancellationToken& token = {},
                                                    base::Deadline deadline = {}) const;
  CallResult<CreateTerminalResponse> create_terminal(const CreateTerminalRequest& request,
                                                     const base::CancellationToken& token = {},
                                                     base::Deadline deadline = {}) const;
  CallResult<TerminalOutputResponse> terminal_output(const TerminalOutputRequest& request,
                                                     const base::CancellationToken& token = {},
                                                     base::Deadline deadline = {}) const;
  CallResult<ReleaseTerminalResponse> release_terminal(const ReleaseTerminalRequest& request,
                                                       const base::CancellationToken& token = {},
                                                       base::Deadline deadline = {}) const;
  CallResult<WaitForTerminalExitResponse> wait_for_terminal_exit(const WaitForTerminalExitRequest& request,
                                                                 const base::CancellationToken& token = {},
                                                                 base::Deadline deadline = {}) const;
  CallResult<KillTerminalResponse> kill_terminal(const KillTerminalRequest& request,
                                                 const base::CancellationToken& token = {},
                                                 base::Deadline deadline = {}) const;
  CallResult<CreateElicitationResponse> create_elicitation(const CreateElicitationRequest& request,
                                                           const base::CancellationToken& token = {},
                                                           base::Deadline deadline = {}) const;

  // Queues `task` as a connection task: it runs on the task pool under a
  // token cancelled when the connection ends, which waits a while for it.
  // False when the connection has ended (the task is dropped unrun).
  bool spawn_task(jsonrpc::ConnectionTask task) const;
  bool is_closed() const;

 private:
  std::weak_ptr<jsonrpc::Peer> peer_;
};

// The one place a connection's incoming messages enter the agent.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // A short name for logs.
  virtual std::string_view describe() const { return "ACP message handler"; }
  // Called once per incoming request or notification, on the reader thread
  // in arrival order. A request is answered through `message.responder`, in
  // place or later from any thread; a responder dropped unanswered answers
  // -32603 with data "request was dropped". An error returned for a request
  // is sent as its error answer (unless it was answered already); for a
  // notification it is logged as a warning and dropped.
  virtual base::Expected<void, jsonrpc::ErrorObject> handle_dispatch_from(jsonrpc::IncomingMessage& message,
                                                                          const ClientConnection& connection) = 0;
};

// A responder that writes its result record R as JSON.
template <class R>
class TypedResponder {
 public:
  TypedResponder() = default;
  explicit TypedResponder(jsonrpc::Responder responder) : responder_(std::move(responder)) {}

  // False when the request was answered before or the answer could not be
  // written to the connection.
  bool respond(const base::Expected<R, jsonrpc::ErrorObject>& outcome) const {
    if (!outcome) return responder_.respond(std::unexpected(outcome.error()));
    return responder_.respond(base::to_json_value(*outcome));
  }
  bool answered() const { return responder_.answered(); }
  const jsonrpc::Responder& untyped() const { return responder_; }

 private:
  jsonrpc::Responder responder_;
};

// Runs one connection until its input ends; blocks. `name` names the
// connection in logs. End of input is success; a transport that broke
// (a read error, a message over the size limit) is the error returned.
// When the input ends, connection tasks are cancelled and waited for up to
// five seconds before this returns.
base::Result<void> serve_agent_side(std::string_view name, std::unique_ptr<jsonrpc::Transport> transport,
                                    std::shared_ptr<MessageHandler> handler);

template <class R>
CallResult<R> read_answer(jsonrpc::Response answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  auto read = base::read_json_value<R>(*answer);
  if (read) return std::move(*read);
  jsonrpc::CallError error{jsonrpc::CallError::Kind::Remote, params_error(read.error(), *answer), {}};
  error.remote.code = jsonrpc::kInternalError;
  error.remote.message = "Internal error";
  error.detail = "the answer does not read: " + read.error().full_message();
  return std::unexpected(std::move(error));
}

}  // namespace nuvex::acp_sdk
