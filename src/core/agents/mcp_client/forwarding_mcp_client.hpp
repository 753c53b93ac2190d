#pragma once

// The base of a client that stands in front of another: every operation goes
// to the wrapped client as it is, so a decorator overrides only the ones it
// changes.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/agents/mcp_client/mcp_client_trait.hpp"

namespace nuvex::agents::mcp_client {

class ForwardingMcpClient : public McpClientTrait {
 public:
  explicit ForwardingMcpClient(std::shared_ptr<McpClientTrait> inner) : inner_(std::move(inner)) {}

  ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id, std::optional<std::string> cursor,
                                                 const base::CancellationToken& token) override {
    return inner_->list_tools(session_id, std::move(cursor), token);
  }
  ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                               std::optional<base::Json> arguments,
                                               const base::CancellationToken& token) override {
    return inner_->call_tool(context, name, std::move(arguments), token);
  }
  std::optional<mcp::PeerInfo> get_info() const override { return inner_->get_info(); }
  std::optional<std::string> get_instructions(const std::string& session_id,
                                              const std::string& working_dir) const override {
    return inner_->get_instructions(session_id, working_dir);
  }
  ServiceResult<mcp::ListResourcesResult> list_resources(const std::string& session_id,
                                                         std::optional<std::string> cursor,
                                                         const base::CancellationToken& token) override {
    return inner_->list_resources(session_id, std::move(cursor), token);
  }
  ServiceResult<mcp::ReadResourceResult> read_resource(const std::string& session_id, const std::string& uri,
                                                       const base::CancellationToken& token) override {
    return inner_->read_resource(session_id, uri, token);
  }
  ServiceResult<mcp::ListPromptsResult> list_prompts(const std::string& session_id, std::optional<std::string> cursor,
                                                     const base::CancellationToken& token) override {
    return inner_->list_prompts(session_id, std::move(cursor), token);
  }
  ServiceResult<mcp::GetPromptResult> get_prompt(const std::string& session_id, const std::string& name,
                                                 const base::Json& arguments,
                                                 const base::CancellationToken& token) override {
    return inner_->get_prompt(session_id, name, arguments, token);
  }
  base::Receiver<mcp::ServerNotification> subscribe() override { return inner_->subscribe(); }
  std::optional<std::string> get_moim(const std::string& session_id, std::span<const mcp::Tool> tools) override {
    return inner_->get_moim(session_id, tools);
  }

 private:
  const std::shared_ptr<McpClientTrait> inner_;
};

}  // namespace nuvex::agents::mcp_client
