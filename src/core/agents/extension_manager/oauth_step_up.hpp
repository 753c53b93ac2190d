#pragma once

// The client of every streamable-HTTP extension reached over the network.
// It forwards each operation to the connected client; when the server
// refuses a call for want of authorization or scope, it signs in again with
// the server's challenge, connects a fresh client, swaps it in and repeats
// the call, all within the one call. Subscribers keep one notification
// stream across such swaps.
//
// Thread-safe: operations run at once from any thread. One step-up runs at a
// time; calls that fail meanwhile wait for it (cancellably) and then retry on
// the new client, so one expired or narrow token costs one sign-in. Calls
// that succeed keep running on the client they started on; a swap never
// waits for them.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/agents/extension/extension_error.hpp"
#include "core/agents/extension_manager/connect_params.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"

namespace nuvex::mcp::auth {
class AuthorizationManager;
}

namespace nuvex::agents::extension_manager::streamable_http {

// A subscriber may leave this many notifications unread; one more and it is
// dropped from the stream.
inline constexpr std::size_t kStepUpSubscriberCapacity = 32;

class OAuthStepUpClient final : public mcp_client::McpClientTrait {
 public:
  using Authorization = std::shared_ptr<mcp::auth::AuthorizationManager>;
  using Client = std::shared_ptr<mcp_client::McpClientTrait>;

  // How a step-up signs in and connects again; the connect step wires in
  // the OAuth flow and `connect_with_auth`.
  struct Steps {
    std::function<base::Result<Authorization>(const ConnectParams&, const std::string& challenge,
                                              const base::CancellationToken&)>
        sign_in;
    std::function<extension::ExtensionResult<Client>(const ConnectParams&, Authorization,
                                                     const base::CancellationToken&)>
        connect;
  };

  // Subscribes to `client`'s notifications before it returns.
  static std::shared_ptr<OAuthStepUpClient> create(Client client, ConnectParams params, Steps steps);

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;
  // What the first connection reported, also after a swap.
  std::optional<mcp::PeerInfo> get_info() const override;
  std::optional<std::string> get_instructions(const std::string& session_id,
                                              const std::string& working_dir) const override;
  mcp_client::ServiceResult<mcp::ListResourcesResult> list_resources(const std::string& session_id,
                                                                     std::optional<std::string> cursor,
                                                                     const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::ReadResourceResult> read_resource(const std::string& session_id,
                                                                   const std::string& uri,
                                                                   const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::ListPromptsResult> list_prompts(const std::string& session_id,
                                                                 std::optional<std::string> cursor,
                                                                 const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::GetPromptResult> get_prompt(const std::string& session_id, const std::string& name,
                                                             const base::Json& arguments,
                                                             const base::CancellationToken& token) override;
  base::Receiver<mcp::ServerNotification> subscribe() override;
  // Never starts a sign-in.
  std::optional<std::string> get_moim(const std::string& session_id, std::span<const mcp::Tool> tools) override;

 private:
  struct Subscribers {
    std::mutex mu;
    std::vector<base::Sender<mcp::ServerNotification>> senders;
  };

  OAuthStepUpClient(Client client, ConnectParams params, Steps steps);

  Client current() const;
  template <class T, class Op>
  mcp_client::ServiceResult<T> with_step_up_retry(const Op& op, const base::CancellationToken& token);
  // None on success; else the error the call ends with.
  std::optional<mcp::ServiceError> step_up_reconnect(const std::string& challenge,
                                                     const base::CancellationToken& token);
  static void forward_notifications(mcp_client::McpClientTrait& client, std::shared_ptr<Subscribers> subscribers);

  const std::optional<mcp::PeerInfo> server_info_;
  const std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
  mutable std::shared_mutex client_mu_;
  Client client_;
  const ConnectParams params_;
  const Steps steps_;
  // One step-up at a time; waiting for it can be cancelled.
  std::mutex step_up_mu_;
  std::condition_variable step_up_cv_;
  bool stepping_up_ = false;
};

}  // namespace nuvex::agents::extension_manager::streamable_http
