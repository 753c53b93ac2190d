#pragma once

// The scheduler extension: the `manage_schedule` tool, carried out by the
// cron scheduler's schedule tool. It holds no scheduling of its own.

#include <memory>

#include "base/error.hpp"
#include "core/agents/extension_manager/schedule_tool.hpp"
#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::tools::scheduler {

using agents::extension_manager::ScheduleTool;

class SchedulerClient : public PlatformClient {
 public:
  // Fails when the context carries no scheduler; the context is released
  // either way, save the scheduler the client keeps.
  static base::Result<std::shared_ptr<SchedulerClient>> create(PlatformExtensionContext context);

  explicit SchedulerClient(std::shared_ptr<ScheduleTool> schedule_tool);

  mcp_client::ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session_id,
                                                             std::optional<std::string> cursor,
                                                             const base::CancellationToken& token) override;
  mcp_client::ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext& context, const std::string& name,
                                                           std::optional<base::Json> arguments,
                                                           const base::CancellationToken& token) override;

 private:
  std::shared_ptr<ScheduleTool> schedule_tool_;
};

}  // namespace nuvex::tools::scheduler
