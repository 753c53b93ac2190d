#include "core/agents/extension_manager/oauth_step_up.hpp"

#include <thread>

#include "core/agents/extension_manager/auth_failure.hpp"

namespace nuvex::agents::extension_manager::streamable_http {

namespace {

mcp::ServiceError internal_error(std::string message) {
  mcp::ServiceError e{mcp::ServiceError::Kind::Remote};
  e.remote = mcp::ErrorData{-32603, std::move(message), std::nullopt};
  return e;
}

}  // namespace

std::shared_ptr<OAuthStepUpClient> OAuthStepUpClient::create(Client client, ConnectParams params, Steps steps) {
  return std::shared_ptr<OAuthStepUpClient>(
      new OAuthStepUpClient(std::move(client), std::move(params), std::move(steps)));
}

OAuthStepUpClient::OAuthStepUpClient(Client client, ConnectParams params, Steps steps)
    : server_info_(client->get_info()),
      client_(std::move(client)),
      params_(std::move(params)),
      steps_(std::move(steps)) {
  forward_notifications(*client_, subscribers_);
}

void OAuthStepUpClient::forward_notifications(mcp_client::McpClientTrait& client,
                                              std::shared_ptr<Subscribers> subscribers) {
  // The relay holds the stream, never the client: it ends when the client
  // is released and its stream closes.
  std::thread([rx = client.subscribe(), subscribers = std::move(subscribers)]() mutable {
    while (auto notification = rx.recv()) {
      std::lock_guard lk(subscribers->mu);
      std::erase_if(subscribers->senders, [&](const base::Sender<mcp::ServerNotification>& tx) {
        return !tx.try_send(*notification);  // full or gone: dropped
      });
    }
  }).detach();
}

OAuthStepUpClient::Client OAuthStepUpClient::current() const {
  std::shared_lock lk(client_mu_);
  return client_;
}

template <class T, class Op>
mcp_client::ServiceResult<T> OAuthStepUpClient::with_step_up_retry(const Op& op, const base::CancellationToken& token) {
  auto first = op(*current());
  if (first) return first;
  const auto challenge = auth_challenge_from_service_error(first.error());
  if (!challenge) return first;

  {
    std::unique_lock lk(step_up_mu_);
    if (!base::cancellable_wait(lk, step_up_cv_, token, {}, [&] { return !stepping_up_; }))
      return std::unexpected(mcp::ServiceError::cancelled());
    stepping_up_ = true;
  }
  struct Release {
    OAuthStepUpClient& self;
    ~Release() {
      {
        std::lock_guard lk(self.step_up_mu_);
        self.stepping_up_ = false;
      }
      self.step_up_cv_.notify_one();
    }
  } release{*this};

  // Another call may have stepped up while this one waited.
  auto second = op(*current());
  if (second || !auth_challenge_from_service_error(second.error())) return second;
  if (auto failed = step_up_reconnect(*challenge, token)) return std::unexpected(std::move(*failed));
  return op(*current());
}

std::optional<mcp::ServiceError> OAuthStepUpClient::step_up_reconnect(const std::string& challenge,
                                                                      const base::CancellationToken& token) {
  auto authorization = steps_.sign_in(params_, challenge, token);
  if (!authorization) return internal_error("step-up authorization failed: " + authorization.error().message());
  auto connected = steps_.connect(params_, std::move(*authorization), token);
  if (!connected) return internal_error("reconnect after step-up authorization failed: " + connected.error().display());
  // Relayed before it serves, so nothing it sends is missed.
  forward_notifications(**connected, subscribers_);
  Client old;
  {
    std::unique_lock lk(client_mu_);
    old = std::exchange(client_, std::move(*connected));
  }
  return std::nullopt;  // `old` goes once the calls still on it are done
}

mcp_client::ServiceResult<mcp::ListToolsResult> OAuthStepUpClient::list_tools(const std::string& session_id,
                                                                              std::optional<std::string> cursor,
                                                                              const base::CancellationToken& token) {
  return with_step_up_retry<mcp::ListToolsResult>(
      [&](mcp_client::McpClientTrait& c) { return c.list_tools(session_id, cursor, token); }, token);
}

mcp_client::ServiceResult<mcp::CallToolResult> OAuthStepUpClient::call_tool(const ToolCallContext& context,
                                                                            const std::string& name,
                                                                            std::optional<base::Json> arguments,
                                                                            const base::CancellationToken& token) {
  return with_step_up_retry<mcp::CallToolResult>(
      [&](mcp_client::McpClientTrait& c) { return c.call_tool(context, name, arguments, token); }, token);
}

std::optional<mcp::PeerInfo> OAuthStepUpClient::get_info() const { return server_info_; }

std::optional<std::string> OAuthStepUpClient::get_instructions(const std::string&, const std::string&) const {
  return server_info_ ? server_info_->instructions : std::nullopt;
}

mcp_client::ServiceResult<mcp::ListResourcesResult> OAuthStepUpClient::list_resources(
    const std::string& session_id, std::optional<std::string> cursor, const base::CancellationToken& token) {
  return with_step_up_retry<mcp::ListResourcesResult>(
      [&](mcp_client::McpClientTrait& c) { return c.list_resources(session_id, cursor, token); }, token);
}

mcp_client::ServiceResult<mcp::ReadResourceResult> OAuthStepUpClient::read_resource(
    const std::string& session_id, const std::string& uri, const base::CancellationToken& token) {
  return with_step_up_retry<mcp::ReadResourceResult>(
      [&](mcp_client::McpClientTrait& c) { return c.read_resource(session_id, uri, token); }, token);
}

mcp_client::ServiceResult<mcp::ListPromptsResult> OAuthStepUpClient::list_prompts(
    const std::string& session_id, std::optional<std::string> cursor, const base::CancellationToken& token) {
  return with_step_up_retry<mcp::ListPromptsResult>(
      [&](mcp_client::McpClientTrait& c) { return c.list_prompts(session_id, cursor, token); }, token);
}

mcp_client::ServiceResult<mcp::GetPromptResult> OAuthStepUpClient::get_prompt(const std::string& session_id,
                                                                              const std::string& name,
                                                                              const base::Json& arguments,
                                                                              const base::CancellationToken& token) {
  return with_step_up_retry<mcp::GetPromptResult>(
      [&](mcp_client::McpClientTrait& c) { return c.get_prompt(session_id, name, arguments, token); }, token);
}

base::Receiver<mcp::ServerNotification> OAuthStepUpClient::subscribe() {
  auto [tx, rx] = base::channel<mcp::ServerNotification>(kStepUpSubscriberCapacity);
  std::lock_guard lk(subscribers_->mu);
  subscribers_->senders.push_back(std::move(tx));
  return std::move(rx);
}

std::optional<std::string> OAuthStepUpClient::get_moim(const std::string& session_id,
                                                       std::span<const mcp::Tool> tools) {
  return current()->get_moim(session_id, tools);
}

}  // namespace nuvex::agents::extension_manager::streamable_http
