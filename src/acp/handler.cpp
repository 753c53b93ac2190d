#include "acp/handler.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "acp_sdk/types/methods.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace method = acp_sdk::agent_method;

namespace {

using Outcome = AcpResult<void>;

// The request could not be queued: the connection is ending.
Outcome queue_failed() { return std::unexpected(acp_sdk::internal_error()); }

// What happens once a task's reply went out: nothing, for most rows.
struct NothingAfterReply {
  void operator()(NuvexAcpAgent&, const acp_sdk::ClientConnection&, const auto&, const auto&,
                  const base::CancellationToken&) const {}
};

// Queues a connection task that answers `request` with what
// `operation(agent, request, connection, token)` returns and, only when that
// reply was sent, runs `after_reply(agent, connection, request, response,
// token)`.
//
// With `kPinSettings` the task reads the settings files once for everything it
// reads of them (`config::Config::Pin`); only for requests that write none.
template <bool kPinSettings = false, class Request, class Operation, class AfterReply = NothingAfterReply>
Outcome queue_task(const std::shared_ptr<NuvexAcpAgent>& agent, jsonrpc::IncomingMessage& message,
                   const acp_sdk::ClientConnection& connection, Request request, Operation operation,
                   AfterReply after_reply = {}) {
  const bool queued = connection.spawn_task(
      [agent, connection, request = std::move(request), responder = message.responder, operation = std::move(operation),
       after_reply = std::move(after_reply)](const base::CancellationToken& token) mutable {
        std::optional<config::Config::Pin> pin;
        if constexpr (kPinSettings) {
          // Unreadable settings stay unpinned, so each read reports them as it would.
          const auto& settings = config::Config::global();
          if (auto values = settings.load_shared()) pin.emplace(settings, std::move(*values));
        }
        auto outcome = operation(*agent, request, connection, token);
        if (!outcome) {
          responder.respond(std::unexpected(std::move(outcome).error()));
          return;
        }
        if (responder.respond(base::to_json_value(*outcome))) after_reply(*agent, connection, request, *outcome, token);
      });
  if (!queued) return queue_failed();
  return {};
}

// Reads the params as `Request`, then queues its task (`queue_task`).
template <class Request, bool kPinSettings = false, class Operation, class AfterReply = NothingAfterReply>
Outcome run_as_task(const std::shared_ptr<NuvexAcpAgent>& agent, jsonrpc::IncomingMessage& message,
                    const acp_sdk::ClientConnection& connection, Operation operation, AfterReply after_reply = {}) {
  auto request = acp_sdk::read_params<Request>(message.params);
  if (!request) return std::unexpected(std::move(request).error());
  return queue_task<kPinSettings>(agent, message, connection, std::move(*request), std::move(operation),
                                  std::move(after_reply));
}

// The value of a select option is a value id, a text, and the protocol's
// reader refuses any other value without "type" in its own words. Such a
// value reads here as a boolean, which the operation refuses before it looks
// anything up ("Expected a value ID"), once the rest of the params reads.
base::Expected<acp_sdk::SetSessionConfigOptionRequest, jsonrpc::ErrorObject> read_config_option_request(
    const Json& params) {
  auto request = acp_sdk::read_params<acp_sdk::SetSessionConfigOptionRequest>(params);
  if (request || !params.is_object()) return request;
  const auto type = params.find("type");
  const auto value = params.find("value");
  if (value == params.end() || value->is_string() || (type != params.end() && !type->is_null())) return request;
  Json with_text = params;
  with_text["value"] = "";
  auto rest = acp_sdk::read_params<acp_sdk::SetSessionConfigOptionRequest>(with_text);
  if (!rest) return request;
  rest->value = false;
  return rest;
}

// For the operations that set a session up: the reply goes first, then the
// session's set-up notifications, whose failures are logged only.
template <class Request, class Operation, class SessionIdOf>
Outcome run_as_setup_task(const std::shared_ptr<NuvexAcpAgent>& agent, jsonrpc::IncomingMessage& message,
                          const acp_sdk::ClientConnection& connection, Operation operation, SessionIdOf session_id_of,
                          std::string_view failure_log = "Failed to send ACP session setup notifications") {
  return run_as_task<Request, true>(
      agent, message, connection, std::move(operation),
      [session_id_of = std::move(session_id_of), failure_log](NuvexAcpAgent& a, const acp_sdk::ClientConnection& c,
                                                              const Request& request, const auto& response,
                                                              const base::CancellationToken& token) {
        a.send_setup_notifications_after_reply(c, session_id_of(request, response), token, failure_log);
      });
}

}  // namespace

Outcome NuvexAcpHandler::handle_dispatch_from(jsonrpc::IncomingMessage& message,
                                              const acp_sdk::ClientConnection& connection) {
  // Whatever the first message is, it fills the connection slot and starts
  // the forwarder; later messages find both done.
  agent_->connection().remember_client_connection(connection);
  agent_->connection().start_thinking_effort_update_forwarder(connection);

  const std::string& name = message.method;
  if (!message.is_request()) {
    if (name == method::kSessionCancel) {
      auto notification = acp_sdk::read_params<acp_sdk::CancelNotification>(message.params);
      if (!notification) return std::unexpected(std::move(notification).error());
      agent_->on_cancel(*notification);
      return {};
    }
    base::log::debug("unhandled notification", {{"method", name}});
    return {};
  }

  if (name == method::kInitialize) {
    auto request = acp_sdk::read_params<acp_sdk::InitializeRequest>(message.params);
    if (!request) return std::unexpected(std::move(request).error());
    message.responder.respond(agent_->on_initialize(*request));
    return {};
  }
  if (name == method::kAuthenticate) {
    auto request = acp_sdk::read_params<acp_sdk::AuthenticateRequest>(message.params);
    if (!request) return std::unexpected(std::move(request).error());
    message.responder.respond(base::to_json_value(agent_->on_authenticate(*request)));
    return {};
  }
  if (name == method::kSessionNew) {
    return run_as_setup_task<acp_sdk::NewSessionRequest>(
        agent_, message, connection,
        [](NuvexAcpAgent& a, const auto& r, const auto& c, const auto& t) { return a.on_new_session(r, c, t); },
        [](const auto&, const acp_sdk::NewSessionResponse& response) { return response.session_id; });
  }
  if (name == method::kSessionLoad) {
    return run_as_setup_task<acp_sdk::LoadSessionRequest>(
        agent_, message, connection,
        [](NuvexAcpAgent& a, const auto& r, const auto& c, const auto& t) { return a.on_load_session(r, c, t); },
        [](const acp_sdk::LoadSessionRequest& r, const auto&) { return r.session_id; });
  }
  if (name == method::kSessionPrompt) {
    return run_as_task<acp_sdk::PromptRequest>(
        agent_, message, connection,
        [](NuvexAcpAgent& a, const auto& r, const auto& c, const auto& t) { return a.on_prompt(r, c, t); });
  }
  if (name == method::kSessionSetConfigOption) {
    // The refresh starts only once the client has the reply's options, so
    // its later update can never arrive first.
    auto request = read_config_option_request(message.params);
    if (!request) return std::unexpected(std::move(request).error());
    return queue_task(
        agent_, message, connection, std::move(*request),
        [](NuvexAcpAgent& a, const auto& r, const auto& c, const auto& t) { return a.on_set_config_option(r, c, t); },
        [agent = agent_](NuvexAcpAgent&, const acp_sdk::ClientConnection& c,
                         const acp_sdk::SetSessionConfigOptionRequest& request, const auto&,
                         const base::CancellationToken&) {
          if (request.config_id == "provider") {
            agent->spawn_config_change_refresh(c, request.session_id, std::get<std::string>(request.value));
          }
        });
  }
  if (name == method::kSessionSetMode) {
    return run_as_task<acp_sdk::SetSessionModeRequest>(
        agent_, message, connection,
        [](NuvexAcpAgent& a, const auto& r, const auto& c, const auto& t) { return a.on_set_mode(r, c, t); });
  }
  if (name == method::kSessionList) {
    return run_as_task<acp_sdk::ListSessionsRequest, true>(
        agent_, message, connection,
        [](NuvexAcpAgent& a, const auto& r, const auto&, const auto& t) { return a.on_list_sessions(r, t); });
  }
  if (name == method::kSessionDelete) {
    return run_as_task<acp_sdk::DeleteSessionRequest>(
        agent_, message, connection,
        [](NuvexAcpAgent& a, const auto& r, const auto&, const auto& t) { return a.on_delete_session(r, t); });
  }
  if (name == method::kSessionClose) {
    return run_as_task<acp_sdk::CloseSessionRequest>(
        agent_, message, connection,
        [](NuvexAcpAgent& a, const auto& r, const auto&, const auto& t) { return a.on_close_session(r, t); });
  }
  if (name == method::kSessionFork) {
    return run_as_setup_task<acp_sdk::ForkSessionRequest>(
        agent_, message, connection,
        [](NuvexAcpAgent& a, const auto& r, const auto& c, const auto& t) { return a.on_fork_session(r, c, t); },
        [](const auto&, const acp_sdk::ForkSessionResponse& response) { return response.session_id; },
        "Failed to send ACP forked session setup notifications");
  }

  // Everything else, "session/cancel" sent as a request included, is the
  // custom-method dispatcher's to answer.
  const bool queued = connection.spawn_task(
      [agent = agent_, connection, method = std::move(message.method), params = std::move(message.params),
       responder = message.responder](const base::CancellationToken& token) mutable {
        agent->dispatch_custom_request(std::move(method), std::move(params), std::move(responder), connection, token);
      });
  if (!queued) return queue_failed();
  return {};
}

}  // namespace nuvex::acp
