#include "acp/agent.hpp"

#include <utility>

#include "acp/initialize.hpp"
#include "acp/methods/dispatch.hpp"
#include "acp/methods/tools.hpp"
#include "acp/sessions/close_delete.hpp"
#include "acp/sessions/config_options.hpp"
#include "acp/sessions/fork_session.hpp"
#include "acp/sessions/list_sessions.hpp"
#include "acp/sessions/load_session.hpp"
#include "acp/sessions/modes.hpp"
#include "acp/sessions/new_session.hpp"
#include "acp/sessions/setup.hpp"
#include "acp/sessions/thinking_effort.hpp"
#include "acp/turn/cancel.hpp"
#include "acp/turn/prompt.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"

namespace nuvex::acp {

namespace {

std::shared_ptr<const MethodContext> context_of(NuvexAcpAgentParts parts) {
  auto context = std::make_shared<MethodContext>(std::move(parts));
  if (!context->tools_list_memo) context->tools_list_memo = std::make_shared<ToolsListMemoSlot>();
  return context;
}

}  // namespace

std::shared_ptr<NuvexAcpAgent> NuvexAcpAgent::create(NuvexAcpAgentParts parts) {
  std::shared_ptr<NuvexAcpAgent> agent(new NuvexAcpAgent(std::move(parts)));
  // The forwarder holds only a weak handle: it ends with the table.
  agent->connection_->set_thinking_effort_forward(
      [weak = std::weak_ptr<SessionTable>(agent->sessions_)](const acp_sdk::ClientConnection& connection,
                                                             const std::string& session_id) {
        auto table = weak.lock();
        if (!table) return false;
        forward_thinking_effort_update(table->context(), *table, connection, session_id);
        return true;
      });
  agent->start_warm_up();
  return agent;
}

NuvexAcpAgent::NuvexAcpAgent(NuvexAcpAgentParts parts)
    : context_(context_of(std::move(parts))),
      connection_(std::make_shared<Connection>()),
      sessions_(std::make_shared<SessionTable>(context_, connection_)) {}

NuvexAcpAgent::~NuvexAcpAgent() {
  if (warm_up_) warm_up_->join();
}

void NuvexAcpAgent::start_warm_up() {
  if (!context_->session_storage) return;
  // Opening the pool creates or migrates the database ahead of the first
  // request. Its failure is left to that request, which meets it again and
  // reports it.
  warm_up_.emplace(
      base::spawn([storage = context_->session_storage] { (void)storage->pool(base::CancellationToken{}); }));
}

Json NuvexAcpAgent::on_initialize(const acp_sdk::InitializeRequest& request) {
  if (base::log::enabled(base::log::Level::Debug)) {
    const std::string text = to_json(request).dump();
    base::log::debug("initialize request", {{"request", text}});
  }
  connection_->record_client_declarations(request);
  return initialize_response(context_->agent_version);
}

acp_sdk::AuthenticateResponse NuvexAcpAgent::on_authenticate(const acp_sdk::AuthenticateRequest&) { return {}; }

AcpResult<acp_sdk::NewSessionResponse> NuvexAcpAgent::on_new_session(const acp_sdk::NewSessionRequest& request,
                                                                     const acp_sdk::ClientConnection& connection,
                                                                     const base::CancellationToken& token) {
  return create_session(*context_, *sessions_, *connection_, request, connection, token);
}

AcpResult<acp_sdk::LoadSessionResponse> NuvexAcpAgent::on_load_session(const acp_sdk::LoadSessionRequest& request,
                                                                       const acp_sdk::ClientConnection& connection,
                                                                       const base::CancellationToken& token) {
  return load_acp_session(*context_, *sessions_, *connection_, request, connection, token);
}

AcpResult<acp_sdk::PromptResponse> NuvexAcpAgent::on_prompt(const acp_sdk::PromptRequest& request,
                                                            const acp_sdk::ClientConnection& connection,
                                                            const base::CancellationToken& token) {
  return run_prompt(*context_, *sessions_, *connection_, request, connection, token);
}

AcpResult<acp_sdk::SetSessionConfigOptionResponse> NuvexAcpAgent::on_set_config_option(
    const acp_sdk::SetSessionConfigOptionRequest& request, const acp_sdk::ClientConnection& connection,
    const base::CancellationToken& token) {
  return set_config_option(*context_, *sessions_, request, connection, token);
}

AcpResult<acp_sdk::SetSessionModeResponse> NuvexAcpAgent::on_set_mode(const acp_sdk::SetSessionModeRequest& request,
                                                                      const acp_sdk::ClientConnection& connection,
                                                                      const base::CancellationToken& token) {
  return set_mode(*sessions_, request, connection, token);
}

AcpResult<acp_sdk::ListSessionsResponse> NuvexAcpAgent::on_list_sessions(const acp_sdk::ListSessionsRequest& request,
                                                                         const base::CancellationToken& token) {
  return list_acp_sessions(*context_, request, token);
}

AcpResult<acp_sdk::DeleteSessionResponse> NuvexAcpAgent::on_delete_session(const acp_sdk::DeleteSessionRequest& request,
                                                                           const base::CancellationToken& token) {
  return delete_session(*context_, *sessions_, request, token);
}

AcpResult<acp_sdk::CloseSessionResponse> NuvexAcpAgent::on_close_session(const acp_sdk::CloseSessionRequest& request,
                                                                         const base::CancellationToken& token) {
  return close_session(*context_, *sessions_, request, token);
}

AcpResult<acp_sdk::ForkSessionResponse> NuvexAcpAgent::on_fork_session(const acp_sdk::ForkSessionRequest& request,
                                                                       const acp_sdk::ClientConnection& connection,
                                                                       const base::CancellationToken& token) {
  return fork_acp_session(*context_, *sessions_, request, connection, token);
}

void NuvexAcpAgent::on_cancel(const acp_sdk::CancelNotification& notification) {
  cancel_prompt(*context_, *sessions_, notification);
}

void NuvexAcpAgent::send_setup_notifications_after_reply(const acp_sdk::ClientConnection& connection,
                                                         const std::string& session_id,
                                                         const base::CancellationToken& token,
                                                         std::string_view failure_log) {
  acp::send_setup_notifications_after_reply(*context_, *sessions_, *connection_, connection, session_id, token,
                                            failure_log);
}

void NuvexAcpAgent::spawn_config_change_refresh(const acp_sdk::ClientConnection& connection,
                                                const std::string& session_id, const std::string& provider_id) {
  acp::spawn_config_change_refresh(sessions_, connection, session_id, provider_id);
}

void NuvexAcpAgent::dispatch_custom_request(std::string method, Json params, jsonrpc::Responder responder,
                                            acp_sdk::ClientConnection connection, base::CancellationToken token) {
  acp::dispatch_custom_request(*context_, *sessions_, *connection_, std::move(method), std::move(params),
                               std::move(responder), std::move(connection), std::move(token));
}

AcpResult<Json> NuvexAcpAgent::handle_custom_request(std::string_view method, Json params,
                                                     const acp_sdk::ClientConnection& connection,
                                                     const base::CancellationToken& token) {
  return acp::handle_custom_request(*context_, *sessions_, *connection_, method, std::move(params), connection, token);
}

}  // namespace nuvex::acp
