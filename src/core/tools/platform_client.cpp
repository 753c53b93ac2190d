#include "core/tools/platform_client.hpp"

#include "core/tools/context.hpp"
#include "mcp_sdk/client.hpp"

namespace nuvex::tools {

mcp::PeerInfo make_server_info(ServerIdentity identity) {
  mcp::PeerInfo info;
  info.capabilities = std::move(identity.capabilities);
  info.protocol_version = std::string(mcp::kClassicProtocolVersion);
  base::Json server = base::Json::object();
  server["name"] = std::move(identity.name);
  server["version"] = "1.0.0";
  server["title"] = std::move(identity.title);
  info.server_info = std::move(server);
  info.instructions = std::move(identity.instructions);
  return info;
}

std::optional<std::string> PlatformClient::get_instructions(const std::string&, const std::string&) const {
  return info_.instructions;
}

mcp_client::ServiceResult<mcp::ListResourcesResult> PlatformClient::list_resources(const std::string&,
                                                                                   std::optional<std::string>,
                                                                                   const base::CancellationToken&) {
  return std::unexpected(mcp::ServiceError::closed());
}

mcp_client::ServiceResult<mcp::ReadResourceResult> PlatformClient::read_resource(const std::string&, const std::string&,
                                                                                 const base::CancellationToken&) {
  return std::unexpected(mcp::ServiceError::closed());
}

mcp_client::ServiceResult<mcp::ListPromptsResult> PlatformClient::list_prompts(const std::string&,
                                                                               std::optional<std::string>,
                                                                               const base::CancellationToken&) {
  return std::unexpected(mcp::ServiceError::closed());
}

mcp_client::ServiceResult<mcp::GetPromptResult> PlatformClient::get_prompt(const std::string&, const std::string&,
                                                                           const base::Json&,
                                                                           const base::CancellationToken&) {
  return std::unexpected(mcp::ServiceError::closed());
}

base::Receiver<mcp::ServerNotification> PlatformClient::subscribe() {
  // The sender goes with the channel's other half here, so the receiver
  // reports the end at once.
  auto channel = base::channel<mcp::ServerNotification>(1);
  return std::move(channel.receiver);
}

mcp::CallToolResult text_result(std::string text) {
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  result.is_error = false;
  return result;
}

mcp::CallToolResult error_result(std::string text) {
  auto result = text_result(std::move(text));
  result.is_error = true;
  return result;
}

base::Json tool_annotations(const ToolHints& hints) {
  base::Json out = base::Json::object();
  out["title"] = hints.title;
  out["readOnlyHint"] = hints.read_only;
  out["destructiveHint"] = hints.destructive;
  out["idempotentHint"] = hints.idempotent;
  out["openWorldHint"] = hints.open_world;
  return out;
}

}  // namespace nuvex::tools
