#pragma once

// The client of a real MCP server, whatever transport carries it. Requests
// carry the session's context, are bounded by the extension's time-out and
// end at once when the caller's token fires (the server is told it was
// given up).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/agents/mcp_client/nuvex_client.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/client.hpp"

namespace nuvex::agents::mcp_client {

class McpClient final : public McpClientTrait {
 public:
  // Runs the opening exchange over `transport`, bounded by the context's
  // time-out; `token` abandons it.
  static base::Expected<std::shared_ptr<McpClient>, mcp::InitError> connect(
      std::unique_ptr<jsonrpc::Transport> transport, const ConnectContext& context,
      const base::CancellationToken& token = {});

  ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id, std::optional<std::string> cursor,
                                                 const base::CancellationToken& token) override;
  ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                               std::optional<base::Json> arguments,
                                               const base::CancellationToken& token) override;
  std::optional<mcp::PeerInfo> get_info() const override { return server_info_; }
  std::optional<std::string> get_instructions(const std::string& session_id,
                                              const std::string& working_dir) const override;
  ServiceResult<mcp::ListResourcesResult> list_resources(const std::string& session_id,
                                                         std::optional<std::string> cursor,
                                                         const base::CancellationToken& token) override;
  ServiceResult<mcp::ReadResourceResult> read_resource(const std::string& session_id, const std::string& uri,
                                                       const base::CancellationToken& token) override;
  ServiceResult<mcp::ListPromptsResult> list_prompts(const std::string& session_id, std::optional<std::string> cursor,
                                                     const base::CancellationToken& token) override;
  ServiceResult<mcp::GetPromptResult> get_prompt(const std::string& session_id, const std::string& name,
                                                 const base::Json& arguments,
                                                 const base::CancellationToken& token) override;
  base::Receiver<mcp::ServerNotification> subscribe() override;

  // The ordinary request path: context into `_meta`, session and tool call
  // made known to the handler, then the answer awaited.
  base::Expected<base::Json, mcp::ServiceError> send_request_with_context(
      const std::string& session_id, const std::optional<std::string>& working_dir,
      const std::optional<std::string>& tool_call_request_id, std::string_view method, base::Json params,
      const base::CancellationToken& token);

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  McpClient() = default;

  // The path of prompt get, resource read and tool call on a server of the
  // multi-round protocol version.
  bool multi_round() const;
  base::Expected<base::Json, mcp::ServiceError> send_multi_round(const std::string& session_id,
                                                                 const std::optional<std::string>& tool_call_request_id,
                                                                 std::string_view method, base::Json params,
                                                                 const base::CancellationToken& token);
  std::shared_ptr<mcp::ClientService> service() const;

  std::optional<mcp::PeerInfo> server_info_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(300)};
  std::shared_ptr<NotificationSubscribers> subscribers_;
  std::shared_ptr<NuvexClient> handler_;
  // Held only to copy the handle or to hand a request over, never while
  // waiting for a server.
  mutable std::mutex service_mu_;
  std::shared_ptr<mcp::ClientService> service_;
};

}  // namespace nuvex::agents::mcp_client
