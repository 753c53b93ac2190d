#pragma once

// Definitions of tools the agent's platform extensions offer.

#include "mcp_sdk/types.hpp"

namespace nuvex::agents::platform_tools {

// "manage_schedule": the model manages the agent's own cron-scheduled recipe
// jobs. The scheduler extension lists exactly this definition; its schedule
// tool checks which further arguments each action needs. Marked destructive
// and not read-only, so no approval mode waves it through as harmless.
mcp::Tool manage_schedule_tool();

}  // namespace nuvex::agents::platform_tools
