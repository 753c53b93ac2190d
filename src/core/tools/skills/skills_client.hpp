#pragma once

// The "skills" extension: the skills list in the system prompt and the tool
// `load_skill`, which loads a skill's text or one of its supporting files.
// It keeps nothing: every request discovers the skills afresh for the
// working directory at hand.

#include <optional>
#include <span>
#include <string>

#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::skills {

class SkillsClient : public PlatformClient {
 public:
  SkillsClient();

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;
  std::optional<std::string> get_instructions(const std::string& session_id,
                                              const std::string& working_dir) const override;
};

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context);

}  // namespace nuvex::tools::skills
