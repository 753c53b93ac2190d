#pragma once

// The declaration of `manage_schedule`, the one tool through which the model
// drives the cron scheduler.

#include "mcp_sdk/types.hpp"

namespace nuvex::tools::scheduler {

inline constexpr std::string_view kManageSchedule = "manage_schedule";

mcp::Tool manage_schedule_tool();

}  // namespace nuvex::tools::scheduler
