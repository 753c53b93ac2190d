#pragma once

// The base of every in-process extension client: the server information it
// builds once, and the slots an extension does not serve. Resource and
// prompt slots fail with "Transport closed", `subscribe` yields a receiver
// that ends at once, `get_moim` yields nothing. A client overrides what its
// extension serves and implements `list_tools` and `call_tool`.

#include <optional>
#include <string>

#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/tools/context.hpp"

namespace nuvex::tools {

// The server information a client announces: capabilities with tools only
// (no list-changed flag), {"name", "version": "1.0.0", "title"} and the
// instructions.
struct ServerIdentity {
  std::string name;
  std::string title;
  std::optional<std::string> instructions{};
  base::Json capabilities = base::Json{{"tools", base::Json::object()}};
};

mcp::PeerInfo make_server_info(ServerIdentity identity);

class PlatformClient : public mcp_client::McpClientTrait {
 public:
  explicit PlatformClient(ServerIdentity identity) : info_(make_server_info(std::move(identity))) {}

  std::optional<mcp::PeerInfo> get_info() const override { return info_; }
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

 protected:
  const mcp::PeerInfo& info() const { return info_; }

 private:
  mcp::PeerInfo info_;
};

// In-band tool results: one text content, the error flag set or false.
mcp::CallToolResult text_result(std::string text);
mcp::CallToolResult error_result(std::string text);

// A tool's annotations: {"title", "readOnlyHint", "destructiveHint",
// "idempotentHint", "openWorldHint"}.
struct ToolHints {
  std::string title;
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};
base::Json tool_annotations(const ToolHints& hints);

}  // namespace nuvex::tools
