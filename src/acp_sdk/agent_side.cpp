#include "acp_sdk/agent_side.hpp"

#include <future>
#include <mutex>
#include <optional>

#include "acp_sdk/types/methods.hpp"
#include "base/log.hpp"

namespace nuvex::acp_sdk {

namespace {

jsonrpc::CallError closed() { return jsonrpc::CallError{jsonrpc::CallError::Kind::Closed, {}, "Transport closed"}; }

template <class R, class Q>
CallResult<R> typed_request(const ClientConnection& connection, std::string_view method, const Q& request,
                            const base::CancellationToken& token, base::Deadline deadline) {
  return read_answer<R>(connection.request(method, base::to_json_value(request), token, deadline));
}

// Remembers why the input ended when it broke, so that the connection's
// runner can say so: the peer itself only logs it.
class WatchedTransport final : public jsonrpc::Transport {
 public:
  explicit WatchedTransport(std::unique_ptr<jsonrpc::Transport> inner) : inner_(std::move(inner)) {}

  base::Result<std::optional<jsonrpc::Received>> receive() override {
    auto r = inner_->receive();
    if (!r) {
      std::lock_guard lk(mu_);
      if (!failure_) failure_ = r.error();
    }
    return r;
  }
  base::Result<void> send(std::string_view message, const base::CancellationToken& token) override {
    return inner_->send(message, token);
  }
  void close() override { inner_->close(); }

  std::optional<base::Error> failure() const {
    std::lock_guard lk(mu_);
    return failure_;
  }

 private:
  std::unique_ptr<jsonrpc::Transport> inner_;
  mutable std::mutex mu_;
  std::optional<base::Error> failure_;
};

void dispatch(MessageHandler& handler, jsonrpc::Peer& peer, jsonrpc::IncomingMessage& message) {
  const ClientConnection connection(peer.weak_from_this());
  auto handled = handler.handle_dispatch_from(message, connection);
  if (handled) return;
  if (message.is_request()) {
    message.responder.respond(std::unexpected(std::move(handled).error()));
    return;
  }
  base::log::warn("Ignoring message-processing error because there is no request to answer",
                  {{"method", message.method}, {"error", base::to_compact(jsonrpc::to_json(handled.error()))}});
}

}  // namespace

jsonrpc::ErrorObject params_error(const base::Error& error, const Json& params) {
  return invalid_params(Json{{"error", error.full_message()}, {"json", params}, {"phase", "deserialization"}});
}

base::Expected<void, jsonrpc::CallError> ClientConnection::notify(std::string_view method, Json params) const {
  auto peer = peer_.lock();
  if (!peer) return std::unexpected(closed());
  return peer->notify(method, std::move(params));
}

base::Expected<void, jsonrpc::CallError> ClientConnection::session_update(
    const SessionNotification& notification) const {
  return notify(client_method::kSessionUpdate, to_json(notification));
}

base::Expected<void, jsonrpc::CallError> ClientConnection::complete_elicitation(
    const CompleteElicitationNotification& notification) const {
  return notify(client_method::kElicitationComplete, to_json(notification));
}

jsonrpc::Response ClientConnection::request(std::string_view method, Json params, const base::CancellationToken& token,
                                            base::Deadline deadline) const {
  auto peer = peer_.lock();
  if (!peer) return std::unexpected(closed());
  return peer->request(method, std::move(params), token, deadline);
}

base::Expected<void, jsonrpc::CallError> ClientConnection::send_request(
    std::string_view method, Json params, std::move_only_function<void(jsonrpc::Response)> on_answer) const {
  auto peer = peer_.lock();
  if (!peer) return std::unexpected(closed());
  return peer->send_request(method, std::move(params), std::move(on_answer));
}

CallResult<RequestPermissionResponse> ClientConnection::request_permission(const RequestPermissionRequest& request,
                                                                           const base::CancellationToken& token,
                                                                           base::Deadline deadline) const {
  return typed_request<RequestPermissionResponse>(*this, client_method::kSessionRequestPermission, request, token,
                                                  deadline);
}

CallResult<ReadTextFileResponse> ClientConnection::read_text_file(const ReadTextFileRequest& request,
                                                                  const base::CancellationToken& token,
                                                                  base::Deadline deadline) const {
  return typed_request<ReadTextFileResponse>(*this, client_method::kFsReadTextFile, request, token, deadline);
}

CallResult<WriteTextFileResponse> ClientConnection::write_text_file(const WriteTextFileRequest& request,
                                                                    const base::CancellationToken& token,
                                                                    base::Deadline deadline) const {
  return typed_request<WriteTextFileResponse>(*this, client_method::kFsWriteTextFile, request, token, deadline);
}

CallResult<CreateTerminalResponse> ClientConnection::create_terminal(const CreateTerminalRequest& request,
                                                                     const base::CancellationToken& token,
                                                                     base::Deadline deadline) const {
  return typed_request<CreateTerminalResponse>(*this, client_method::kTerminalCreate, request, token, deadline);
}

CallResult<TerminalOutputResponse> ClientConnection::terminal_output(const TerminalOutputRequest& request,
                                                                     const base::CancellationToken& token,
                                                                     base::Deadline deadline) const {
  return typed_request<TerminalOutputResponse>(*this, client_method::kTerminalOutput, request, token, deadline);
}

CallResult<ReleaseTerminalResponse> ClientConnection::release_terminal(const ReleaseTerminalRequest& request,
                                                                       const base::CancellationToken& token,
                                                                       base::Deadline deadline) const {
  return typed_request<ReleaseTerminalResponse>(*this, client_method::kTerminalRelease, request, token, deadline);
}

CallResult<WaitForTerminalExitResponse> ClientConnection::wait_for_terminal_exit(
    const WaitForTerminalExitRequest& request, const base::CancellationToken& token, base::Deadline deadline) const {
  return typed_request<WaitForTerminalExitResponse>(*this, client_method::kTerminalWaitForExit, request, token,
                                                    deadline);
}

CallResult<KillTerminalResponse> ClientConnection::kill_terminal(const KillTerminalRequest& request,
                                                                 const base::CancellationToken& token,
                                                                 base::Deadline deadline) const {
  return typed_request<KillTerminalResponse>(*this, client_method::kTerminalKill, request, token, deadline);
}

CallResult<CreateElicitationResponse> ClientConnection::create_elicitation(const CreateElicitationRequest& request,
                                                                           const base::CancellationToken& token,
                                                                           base::Deadline deadline) const {
  return typed_request<CreateElicitationResponse>(*this, client_method::kElicitationCreate, request, token, deadline);
}

bool ClientConnection::spawn_task(jsonrpc::ConnectionTask task) const {
  auto peer = peer_.lock();
  return peer && peer->spawn_task(std::move(task));
}

bool ClientConnection::is_closed() const {
  auto peer = peer_.lock();
  return !peer || peer->is_closed();
}

base::Result<void> serve_agent_side(std::string_view name, std::unique_ptr<jsonrpc::Transport> transport,
                                    std::shared_ptr<MessageHandler> handler) {
  auto watched = std::make_unique<WatchedTransport>(std::move(transport));
  auto* watch = watched.get();  // lives as long as the peer, which outlives the wait below
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_future = ended->get_future();

  base::log::debug("ACP connection started", {{"connection", name}, {"handler", handler->describe()}});
  jsonrpc::Handlers handlers;
  handlers.on_message = [handler](jsonrpc::Peer& peer, jsonrpc::IncomingMessage& message) {
    dispatch(*handler, peer, message);
  };
  handlers.on_closed = [ended] { ended->set_value(); };
  auto peer = jsonrpc::Peer::start(std::move(watched), std::move(handlers));
  ended_future.wait();
  auto failure = watch->failure();
  peer.reset();
  if (failure) {
    base::log::debug("ACP connection failed", {{"connection", name}, {"error", failure->full_message()}});
    return std::unexpected(std::move(*failure).context("ACP connection '" + std::string(name) + "' failed"));
  }
  base::log::debug("ACP connection ended", {{"connection", name}});
  return {};
}

}  // namespace nuvex::acp_sdk
