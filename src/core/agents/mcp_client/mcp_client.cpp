#include "core/agents/mcp_client/mcp_client.hpp"

#include "core/agents/mcp_client/request_context.hpp"

namespace nuvex::agents::mcp_client {

using base::Json;

namespace {

// The offer made to servers: both versions when none is configured, else the
// configured one alone when it is the multi-round version or later.
std::optional<mcp::VersionOffer> version_offer(const std::optional<std::string>& configured) {
  if (!configured)
    return mcp::VersionOffer{{std::string(mcp::kModernProtocolVersion), std::string(mcp::kClassicProtocolVersion)},
                             std::string(mcp::kClassicProtocolVersion)};
  // Bytewise, a proper prefix being smaller: every later date counts as new.
  if (*configured >= mcp::kModernProtocolVersion) return mcp::VersionOffer{{*configured}, std::nullopt};
  return std::nullopt;
}

template <class T>
base::Expected<T, mcp::ServiceError> read_result(base::Expected<Json, mcp::ServiceError> raw) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto parsed = from_json(*raw, base::Tag<T>{});
  if (!parsed) return std::unexpected(mcp::ServiceError::unexpected_response());
  return std::move(*parsed);
}

Json list_params(std::optional<std::string> cursor) {
  Json params = Json::object();
  if (cursor) params["cursor"] = std::move(*cursor);
  return params;
}

}  // namespace

base::Expected<std::shared_ptr<McpClient>, mcp::InitError> McpClient::connect(
    std::unique_ptr<jsonrpc::Transport> transport, const ConnectContext& context,
    const base::CancellationToken& token) {
  auto subscribers = std::make_shared<NotificationSubscribers>();
  auto handler =
      std::make_shared<NuvexClient>(subscribers, context.client_name, context.capabilities, context.working_dir,
                                    context.action_required_manager, context.tools_generation);
  // A huge time-out means no limit; keep it from overflowing the unit.
  const std::chrono::milliseconds timeout =
      std::min(context.timeout, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds::max()));
  // The extension's time-out bounds the opening exchange as it bounds every
  // later request: a server that never answers must not hold its start.
  auto service = mcp::ClientService::start(std::move(transport), handler,
                                           version_offer(context.capabilities.protocol_version), token, timeout);
  if (!service) return std::unexpected(std::move(service.error()));

  std::shared_ptr<McpClient> client(new McpClient());
  client->server_info_ = (*service)->peer_info();
  client->timeout_ = timeout;
  client->subscribers_ = std::move(subscribers);
  client->handler_ = std::move(handler);
  client->service_ = std::move(*service);
  return client;
}

std::shared_ptr<mcp::ClientService> McpClient::service() const {
  std::lock_guard lk(service_mu_);
  return service_;
}

bool McpClient::multi_round() const {
  return server_info_ && server_info_->protocol_version == mcp::kModernProtocolVersion;
}

base::Expected<Json, mcp::ServiceError> McpClient::send_request_with_context(
    const std::string& session_id, const std::optional<std::string>& working_dir,
    const std::optional<std::string>& tool_call_request_id, std::string_view method, Json params,
    const base::CancellationToken& token) {
  inject_session_context_into_request(method, params, session_id, working_dir, tool_call_request_id);

  std::optional<ActiveToolCallGuard> registration;
  std::shared_ptr<mcp::ClientService> svc;
  {
    std::lock_guard lk(service_mu_);
    if (auto bound = handler_->set_session_id(session_id); !bound)
      return std::unexpected(mcp::ServiceError::rejected(bound.error().message()));
    if (tool_call_request_id && !tool_call_request_id->empty())
      registration.emplace(handler_->register_active_tool_call(session_id, *tool_call_request_id));
    svc = service_;
  }
  // Written outside the lock: a server slow to read its input holds up only
  // this request, never the client's other requests. The time-out bounds
  // the write too: over HTTP it waits for the reply's head.
  const base::Deadline deadline = base::deadline_after(timeout_);
  auto call = svc->start_request(method, std::move(params), token.child_with_deadline(deadline));
  if (!call) {
    if (call.error().kind == mcp::ServiceError::Kind::Cancelled && !token.is_cancelled())
      return std::unexpected(mcp::ServiceError::timed_out(timeout_));
    return std::unexpected(std::move(call.error()));
  }
  return await_response(*svc, *call, deadline, timeout_, token);
}

base::Expected<Json, mcp::ServiceError> McpClient::send_multi_round(
    const std::string& session_id, const std::optional<std::string>& tool_call_request_id, std::string_view method,
    Json params, const base::CancellationToken& token) {
  auto svc = service();
  if (auto bound = handler_->set_session_id(session_id); !bound)
    return std::unexpected(mcp::ServiceError::rejected(bound.error().message()));
  std::optional<ActiveToolCallGuard> registration;
  if (tool_call_request_id && !tool_call_request_id->empty())
    registration.emplace(handler_->register_active_tool_call(session_id, *tool_call_request_id));
  return svc->request_multi_round(method, std::move(params), token, base::deadline_after(timeout_), timeout_);
}

ServiceResult<mcp::ListToolsResult> McpClient::list_tools(const std::string& session_id,
                                                          std::optional<std::string> cursor,
                                                          const base::CancellationToken& token) {
  return read_result<mcp::ListToolsResult>(
      send_request_with_context(session_id, std::nullopt, std::nullopt, "tools/list", list_params(cursor), token));
}

ServiceResult<mcp::ListResourcesResult> McpClient::list_resources(const std::string& session_id,
                                                                  std::optional<std::string> cursor,
                                                                  const base::CancellationToken& token) {
  return read_result<mcp::ListResourcesResult>(
      send_request_with_context(session_id, std::nullopt, std::nullopt, "resources/list", list_params(cursor), token));
}

ServiceResult<mcp::ListPromptsResult> McpClient::list_prompts(const std::string& session_id,
                                                              std::optional<std::string> cursor,
                                                              const base::CancellationToken& token) {
  return read_result<mcp::ListPromptsResult>(
      send_request_with_context(session_id, std::nullopt, std::nullopt, "prompts/list", list_params(cursor), token));
}

ServiceResult<mcp::ReadResourceResult> McpClient::read_resource(const std::string& session_id, const std::string& uri,
                                                                const base::CancellationToken& token) {
  Json params = Json::object();
  params["uri"] = uri;
  if (multi_round())
    return read_result<mcp::ReadResourceResult>(
        send_multi_round(session_id, std::nullopt, "resources/read", std::move(params), token));
  return read_result<mcp::ReadResourceResult>(
      send_request_with_context(session_id, std::nullopt, std::nullopt, "resources/read", std::move(params), token));
}

ServiceResult<mcp::GetPromptResult> McpClient::get_prompt(const std::string& session_id, const std::string& name,
                                                          const Json& arguments, const base::CancellationToken& token) {
  Json params = Json::object();
  params["name"] = name;
  // Prompt arguments are an object or nothing.
  if (arguments.is_object()) params["arguments"] = arguments;
  if (multi_round())
    return read_result<mcp::GetPromptResult>(
        send_multi_round(session_id, std::nullopt, "prompts/get", std::move(params), token));
  return read_result<mcp::GetPromptResult>(
      send_request_with_context(session_id, std::nullopt, std::nullopt, "prompts/get", std::move(params), token));
}

ServiceResult<mcp::CallToolResult> McpClient::call_tool(const ToolCallContext& context, const std::string& name,
                                                        std::optional<Json> arguments,
                                                        const base::CancellationToken& token) {
  Json params = Json::object();
  params["name"] = name;
  if (arguments) params["arguments"] = std::move(*arguments);
  const std::optional<std::string> working_dir = context.working_dir_str();
  if (multi_round()) {
    params["_meta"] = inject_session_context_into_extensions(std::nullopt, context.session_id, working_dir,
                                                             context.tool_call_request_id);
    return read_result<mcp::CallToolResult>(
        send_multi_round(context.session_id, context.tool_call_request_id, "tools/call", std::move(params), token));
  }
  return read_result<mcp::CallToolResult>(send_request_with_context(
      context.session_id, working_dir, context.tool_call_request_id, "tools/call", std::move(params), token));
}

std::optional<std::string> McpClient::get_instructions(const std::string&, const std::string&) const {
  if (!server_info_) return std::nullopt;
  return server_info_->instructions;
}

base::Receiver<mcp::ServerNotification> McpClient::subscribe() {
  auto [tx, rx] = base::channel<mcp::ServerNotification>(kSubscriberCapacity);
  std::lock_guard lk(subscribers_->mu);
  subscribers_->senders.push_back(std::move(tx));
  return std::move(rx);
}

}  // namespace nuvex::agents::mcp_client
