#include "core/tools/scheduler/scheduler_client.hpp"

#include "core/tools/context.hpp"
#include "core/tools/scheduler/manage_schedule_tool.hpp"

namespace nuvex::tools::scheduler {

base::Result<std::shared_ptr<SchedulerClient>> SchedulerClient::create(PlatformExtensionContext context) {
  if (!context.scheduler) return base::fail("Scheduler not available");
  return std::make_shared<SchedulerClient>(std::move(context.scheduler));
}

SchedulerClient::SchedulerClient(std::shared_ptr<ScheduleTool> schedule_tool)
    : PlatformClient({.name = "scheduler",
                      .title = "Scheduler",
                      .instructions = "Create, list, update, pause, resume, and remove scheduled recipe runs, and "
                                      "inspect the sessions they produced."}),
      schedule_tool_(std::move(schedule_tool)) {}

mcp_client::ServiceResult<mcp::ListToolsResult> SchedulerClient::list_tools(const std::string&,
                                                                            std::optional<std::string>,
                                                                            const base::CancellationToken&) {
  mcp::ListToolsResult result;
  result.tools.push_back(manage_schedule_tool());
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> SchedulerClient::call_tool(const ToolCallContext&,
                                                                          const std::string& name,
                                                                          std::optional<base::Json> arguments,
                                                                          const base::CancellationToken&) {
  if (name != kManageSchedule) return error_result("Unknown tool: " + name);
  auto content = schedule_tool_->execute(arguments.value_or(base::Json::object()));
  if (!content) return error_result(content.error().display());
  mcp::CallToolResult result;
  result.content = std::move(*content);
  result.is_error = false;
  return result;
}

}  // namespace nuvex::tools::scheduler
