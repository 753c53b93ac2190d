#include "core/agents/mcp_client/nuvex_client.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/agents/mcp_client/request_context.hpp"

namespace nuvex::agents::mcp_client {

using base::Json;

namespace {

mcp::ErrorData error(std::int32_t code, std::string message) { return mcp::ErrorData{code, std::move(message), {}}; }

constexpr std::int32_t kMethodNotFound = -32601;

Json params_meta(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) return *it;
  }
  return Json::object();
}

std::string text_member(const Json& params, std::string_view key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

ActiveToolCallGuard::~ActiveToolCallGuard() {
  if (!calls_) return;
  std::lock_guard lk(calls_->mu);
  auto it = calls_->calls.find(session_id_);
  if (it == calls_->calls.end()) return;
  auto& ids = it->second;
  if (auto pos = std::find(ids.begin(), ids.end(), request_id_); pos != ids.end()) ids.erase(pos);
  if (ids.empty()) calls_->calls.erase(it);
}

NuvexClient::NuvexClient(std::shared_ptr<NotificationSubscribers> subscribers, std::string client_name,
                         NuvexMcpClientCapabilities capabilities, std::filesystem::path working_dir,
                         std::shared_ptr<action_required::ActionRequiredManager> action_required,
                         std::shared_ptr<std::atomic<std::uint64_t>> tools_generation)
    : subscribers_(std::move(subscribers)),
      client_name_(std::move(client_name)),
      capabilities_(std::move(capabilities)),
      working_dir_(std::move(working_dir)),
      action_required_(std::move(action_required)),
      tools_generation_(std::move(tools_generation)) {}

base::Result<void> NuvexClient::set_session_id(const std::string& session_id) {
  if (session_id.empty()) return {};
  std::lock_guard lk(session_mu_);
  if (!session_id_) {
    session_id_ = session_id;
  } else if (*session_id_ != session_id) {
    return base::fail(fmt::format("MCP client is bound to session {}, not {}", *session_id_, session_id));
  }
  return {};
}

std::optional<std::string> NuvexClient::session_id() const {
  std::lock_guard lk(session_mu_);
  return session_id_;
}

ActiveToolCallGuard NuvexClient::register_active_tool_call(const std::string& session_id,
                                                           const std::string& request_id) {
  {
    std::lock_guard lk(active_tool_calls_->mu);
    active_tool_calls_->calls[session_id].push_back(request_id);
  }
  return ActiveToolCallGuard(active_tool_calls_, session_id, request_id);
}

base::Expected<std::string, mcp::ErrorData> NuvexClient::resolve_tool_call_request_id(const std::string& session_id,
                                                                                      const Json& meta) const {
  if (auto echoed = meta_value(meta, kToolCallRequestIdKey)) return *echoed;
  std::lock_guard lk(active_tool_calls_->mu);
  auto it = active_tool_calls_->calls.find(session_id);
  if (it == active_tool_calls_->calls.end() || it->second.empty())
    return std::unexpected(
        error(mcp::kInternalErrorCode, "Could not resolve tool call request id for elicitation request"));
  if (it->second.size() > 1)
    return std::unexpected(error(mcp::kInternalErrorCode,
                                 "Cannot correlate elicitation request: multiple tool calls are active and the "
                                 "server did not echo the tool call request id"));
  return it->second.front();
}

mcp::ClientIdentity NuvexClient::identity() const {
  mcp::ClientIdentity id;
  id.protocol_version = capabilities_.protocol_version.value_or(std::string(mcp::kClassicProtocolVersion));

  Json extensions = Json::object();
  const auto& host = capabilities_.host_info;
  if (host && host->declared_extensions) {
    for (const auto& [key, value] : host->extensions) extensions[key] = value;
  } else if (capabilities_.mcp_ui) {
    extensions["io.modelcontextprotocol/ui"] = Json{{"mimeTypes", Json::array({"text/html;profile=mcp-app"})}};
  }
  id.capabilities = Json::object();
  id.capabilities["extensions"] = std::move(extensions);
  id.capabilities["roots"] = Json::object();
  id.capabilities["elicitation"] = Json::object();

  std::string name = host && host->name ? *host->name : client_name_;
  std::string version;
  if (host && host->version) {
    version = *host->version;
  } else if (const char* env = std::getenv("NUVEX_MCP_CLIENT_VERSION")) {
    version = env;
  } else {
    version = std::string(kDefaultClientVersion);
  }
  id.client_info = Json::object();
  id.client_info["name"] = std::move(name);
  id.client_info["version"] = std::move(version);
  return id;
}

base::Expected<Json, mcp::ErrorData> NuvexClient::on_request(const std::string& method, const Json& params,
                                                             const base::CancellationToken& token) {
  if (method == "ping") return Json::object();
  if (method == "roots/list") return working_dir_roots(working_dir_);
  if (method == "elicitation/create") return elicit(params, token);
  // Sampling is refused like any method the client does not serve.
  return std::unexpected(error(kMethodNotFound, method));
}

base::Expected<Json, mcp::ErrorData> NuvexClient::elicit(const Json& params, const base::CancellationToken& token) {
  if (capabilities_.elicitation_handler) return capabilities_.elicitation_handler(params);

  const Json meta = params_meta(params);
  std::optional<std::string> session = meta_value(meta, kSessionIdKey);
  if (!session) session = session_id();
  if (!session)
    return std::unexpected(error(mcp::kInternalErrorCode, "Could not resolve session id for elicitation request"));

  auto request_id = resolve_tool_call_request_id(*session, meta);
  if (!request_id) return std::unexpected(request_id.error());

  Json schema;
  if (text_member(params, "mode") == "url") {
    schema = Json{{"url", text_member(params, "url")}};
  } else if (params.is_object() && params.contains("requestedSchema")) {
    schema = params["requestedSchema"];
  } else {
    schema = Json::object();
  }

  if (!action_required_)
    return std::unexpected(
        error(mcp::kInternalErrorCode, "Elicitation request timed out or failed: no action-required manager"));
  // The connection's token: a question of a server that went away stops
  // waiting for the user.
  auto outcome = action_required_->request_and_wait(*session, *request_id, text_member(params, "message"), schema,
                                                    kElicitationTimeout, token);
  if (!outcome)
    return std::unexpected(
        error(mcp::kInternalErrorCode, "Elicitation request timed out or failed: " + outcome.error().message()));

  using Kind = action_required::ElicitationOutcome::Kind;
  switch (outcome->kind) {
    case Kind::Accept: return Json{{"action", "accept"}, {"content", outcome->content}};
    case Kind::Decline: return Json{{"action", "decline"}};
    case Kind::Cancel: break;
  }
  return Json{{"action", "cancel"}};
}

void NuvexClient::on_notification(const std::string& method, const Json& params) {
  if (method == "notifications/progress" || method == "notifications/message") {
    std::lock_guard lk(subscribers_->mu);
    fan_out_notification(subscribers_->senders, mcp::ServerNotification{method, params});
  } else if (method == "notifications/tools/list_changed") {
    tools_generation_->fetch_add(1);
  }
}

}  // namespace nuvex::agents::mcp_client
