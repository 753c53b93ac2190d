#include "acp_sdk/client_side.hpp"

#include <utility>

#include "acp_sdk/errors.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/log.hpp"

namespace nuvex::acp_sdk {

namespace {

using Answer = base::Expected<Json, jsonrpc::ErrorObject>;

template <class Q, class R>
Answer answer_typed(Client& client, base::Expected<R, jsonrpc::ErrorObject> (Client::*member)(const Q&),
                    const Json& params) {
  auto request = read_params<Q>(params);
  if (!request) return std::unexpected(std::move(request).error());
  auto response = (client.*member)(*request);
  if (!response) return std::unexpected(std::move(response).error());
  return base::to_json_value(*response);
}

template <class N>
void notify_typed(Client& client, void (Client::*member)(const N&), std::string_view method, const Json& params) {
  auto notification = read_params<N>(params);
  if (!notification) {
    base::log::warn("Ignoring message-processing error because there is no request to answer",
                    {{"method", method}, {"error", base::to_compact(jsonrpc::to_json(notification.error()))}});
    return;
  }
  (client.*member)(*notification);
}

}  // namespace

Answer Client::handle_request(std::string_view method, const Json& params, const base::CancellationToken&) {
  if (method == client_method::kSessionRequestPermission)
    return answer_typed(*this, &Client::request_permission, params);
  if (method == client_method::kFsReadTextFile) return answer_typed(*this, &Client::read_text_file, params);
  if (method == client_method::kFsWriteTextFile) return answer_typed(*this, &Client::write_text_file, params);
  if (method == client_method::kTerminalCreate) return answer_typed(*this, &Client::create_terminal, params);
  if (method == client_method::kTerminalOutput) return answer_typed(*this, &Client::terminal_output, params);
  if (method == client_method::kTerminalRelease) return answer_typed(*this, &Client::release_terminal, params);
  if (method == client_method::kTerminalWaitForExit)
    return answer_typed(*this, &Client::wait_for_terminal_exit, params);
  if (method == client_method::kTerminalKill) return answer_typed(*this, &Client::kill_terminal, params);
  if (method == client_method::kElicitationCreate) return answer_typed(*this, &Client::create_elicitation, params);
  return ext_method(method, params);
}

void Client::handle_notification(std::string_view method, const Json& params) {
  if (method == client_method::kSessionUpdate) return notify_typed(*this, &Client::session_update, method, params);
  if (method == client_method::kElicitationComplete)
    return notify_typed(*this, &Client::complete_elicitation, method, params);
  ext_notification(method, params);
}

base::Expected<RequestPermissionResponse, jsonrpc::ErrorObject> Client::request_permission(
    const RequestPermissionRequest&) {
  return std::unexpected(method_not_found());
}
base::Expected<ReadTextFileResponse, jsonrpc::ErrorObject> Client::read_text_file(const ReadTextFileRequest&) {
  return std::unexpected(method_not_found());
}
base::Expected<WriteTextFileResponse, jsonrpc::ErrorObject> Client::write_text_file(const WriteTextFileRequest&) {
  return std::unexpected(method_not_found());
}
base::Expected<CreateTerminalResponse, jsonrpc::ErrorObject> Client::create_terminal(const CreateTerminalRequest&) {
  return std::unexpected(method_not_found());
}
base::Expected<TerminalOutputResponse, jsonrpc::ErrorObject> Client::terminal_output(const TerminalOutputRequest&) {
  return std::unexpected(method_not_found());
}
base::Expected<ReleaseTerminalResponse, jsonrpc::ErrorObject> Client::release_terminal(const ReleaseTerminalRequest&) {
  return std::unexpected(method_not_found());
}
base::Expected<WaitForTerminalExitResponse, jsonrpc::ErrorObject> Client::wait_for_terminal_exit(
    const WaitForTerminalExitRequest&) {
  return std::unexpected(method_not_found());
}
base::Expected<KillTerminalResponse, jsonrpc::ErrorObject> Client::kill_terminal(const KillTerminalRequest&) {
  return std::unexpected(method_not_found());
}
base::Expected<CreateElicitationResponse, jsonrpc::ErrorObject> Client::create_elicitation(
    const CreateElicitationRequest&) {
  return std::unexpected(method_not_found());
}
Answer Client::ext_method(std::string_view, const Json&) { return std::unexpected(method_not_found()); }
void Client::session_update(const SessionNotification&) {}
void Client::complete_elicitation(const CompleteElicitationNotification&) {}
void Client::ext_notification(std::string_view, const Json&) {}

ClientSideConnection::ClientSideConnection(std::unique_ptr<jsonrpc::Transport> transport,
                                           std::shared_ptr<Client> client, std::chrono::milliseconds write_timeout)
    : ended_(std::make_shared<Ended>()) {
  jsonrpc::Handlers handlers;
  handlers.write_timeout = write_timeout;
  handlers.on_message = [client = std::move(client)](jsonrpc::Peer& peer, jsonrpc::IncomingMessage& message) {
    if (!message.is_request()) {
      client->handle_notification(message.method, message.params);
      return;
    }
    // Refused only when the connection is ending; the dropped responder
    // then answers for it if it still can.
    peer.spawn_task([client, method = std::move(message.method), params = std::move(message.params),
                     responder = std::move(message.responder)](const base::CancellationToken& token) {
      responder.respond(client->handle_request(method, params, token));
    });
  };
  handlers.on_closed = [ended = ended_] {
    {
      std::lock_guard lk(ended->mu);
      ended->done = true;
    }
    ended->cv.notify_all();
  };
  peer_ = jsonrpc::Peer::start(std::move(transport), std::move(handlers));
}

// The peer's own destruction waits for its reader, which waits (bounded)
// for the client's running answers.
ClientSideConnection::~ClientSideConnection() { peer_->close(); }

namespace {
template <class R, class Q>
CallResult<R> call(jsonrpc::Peer& peer, std::string_view method, const Q& request, const base::CancellationToken& token,
                   base::Deadline deadline) {
  return read_answer<R>(peer.request(method, base::to_json_value(request), token, deadline));
}
}  // namespace

CallResult<InitializeResponse> ClientSideConnection::initialize(const InitializeRequest& request,
                                                                const base::CancellationToken& token,
                                                                base::Deadline deadline) {
  return call<InitializeResponse>(*peer_, agent_method::kInitialize, request, token, deadline);
}
CallResult<AuthenticateResponse> ClientSideConnection::authenticate(const AuthenticateRequest& request,
                                                                    const base::CancellationToken& token,
                                                                    base::Deadline deadline) {
  return call<AuthenticateResponse>(*peer_, agent_method::kAuthenticate, request, token, deadline);
}
CallResult<LogoutResponse> ClientSideConnection::logout(const LogoutRequest& request,
                                                        const base::CancellationToken& token, base::Deadline deadline) {
  return call<LogoutResponse>(*peer_, agent_method::kLogout, request, token, deadline);
}
CallResult<NewSessionResponse> ClientSideConnection::new_session(const NewSessionRequest& request,
                                                                 const base::CancellationToken& token,
                                                                 base::Deadline deadline) {
  return call<NewSessionResponse>(*peer_, agent_method::kSessionNew, request, token, deadline);
}
CallResult<LoadSessionResponse> ClientSideConnection::load_session(const LoadSessionRequest& request,
                                                                   const base::CancellationToken& token,
                                                                   base::Deadline deadline) {
  return call<LoadSessionResponse>(*peer_, agent_method::kSessionLoad, request, token, deadline);
}
CallResult<ForkSessionResponse> ClientSideConnection::fork_session(const ForkSessionRequest& request,
                                                                   const base::CancellationToken& token,
                                                                   base::Deadline deadline) {
  return call<ForkSessionResponse>(*peer_, agent_method::kSessionFork, request, token, deadline);
}
CallResult<ResumeSessionResponse> ClientSideConnection::resume_session(const ResumeSessionRequest& request,
                                                                       const base::CancellationToken& token,
                                                                       base::Deadline deadline) {
  return call<ResumeSessionResponse>(*peer_, agent_method::kSessionResume, request, token, deadline);
}
CallResult<ListSessionsResponse> ClientSideConnection::list_sessions(const ListSessionsRequest& request,
                                                                     const base::CancellationToken& token,
                                                                     base::Deadline deadline) {
  return call<ListSessionsResponse>(*peer_, agent_method::kSessionList, request, token, deadline);
}
CallResult<CloseSessionResponse> ClientSideConnection::close_session(const CloseSessionRequest& request,
                                                                     const base::CancellationToken& token,
                                                                     base::Deadline deadline) {
  return call<CloseSessionResponse>(*peer_, agent_method::kSessionClose, request, token, deadline);
}
CallResult<DeleteSessionResponse> ClientSideConnection::delete_session(const DeleteSessionRequest& request,
                                                                       const base::CancellationToken& token,
                                                                       base::Deadline deadline) {
  return call<DeleteSessionResponse>(*peer_, agent_method::kSessionDelete, request, token, deadline);
}
CallResult<SetSessionModeResponse> ClientSideConnection::set_session_mode(const SetSessionModeRequest& request,
                                                                          const base::CancellationToken& token,
                                                                          base::Deadline deadline) {
  return call<SetSessionModeResponse>(*peer_, agent_method::kSessionSetMode, request, token, deadline);
}
CallResult<SetSessionConfigOptionResponse> ClientSideConnection::set_session_config_option(
    const SetSessionConfigOptionRequest& request, const base::CancellationToken& token, base::Deadline deadline) {
  return call<SetSessionConfigOptionResponse>(*peer_, agent_method::kSessionSetConfigOption, request, token, deadline);
}
CallResult<PromptResponse> ClientSideConnection::prompt(const PromptRequest& request,
                                                        const base::CancellationToken& token, base::Deadline deadline) {
  return call<PromptResponse>(*peer_, agent_method::kSessionPrompt, request, token, deadline);
}

base::Expected<void, jsonrpc::CallError> ClientSideConnection::cancel(const CancelNotification& notification) {
  return peer_->notify(agent_method::kSessionCancel, to_json(notification));
}

jsonrpc::Response ClientSideConnection::request(std::string_view method, Json params,
                                                const base::CancellationToken& token, base::Deadline deadline) {
  return peer_->request(method, std::move(params), token, deadline);
}

base::Expected<jsonrpc::PendingRequest, jsonrpc::CallError> ClientSideConnection::start_request(std::string_view method,
                                                                                                Json params) {
  return peer_->start_request(method, std::move(params));
}

base::Expected<void, jsonrpc::CallError> ClientSideConnection::notify(std::string_view method, Json params) {
  return peer_->notify(method, std::move(params));
}

void ClientSideConnection::close() { peer_->close(); }
bool ClientSideConnection::is_closed() const { return peer_->is_closed(); }

bool ClientSideConnection::wait_closed(base::Deadline deadline) const {
  std::unique_lock lk(ended_->mu);
  const auto done = [this] { return ended_->done; };
  if (!deadline) {
    ended_->cv.wait(lk, done);
    return true;
  }
  return ended_->cv.wait_until(lk, *deadline, done);
}

}  // namespace nuvex::acp_sdk
