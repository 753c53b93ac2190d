#include "core/agents/platform_tools.hpp"

#include "core/agents/platform_extensions/scheduler/manage_schedule_tool.hpp"

namespace nuvex::agents::platform_tools {

mcp::Tool manage_schedule_tool() { return platform_extensions::scheduler::manage_schedule_tool(); }

}  // namespace nuvex::agents::platform_tools
