#pragma once

// The seam between the scheduler extension and the cron scheduler: the one
// operation of the scheduler service that the extension's tool needs. The
// scheduler service implements it; the extension holds it without knowing
// how jobs are kept.

#include <expected>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::agents::extension_manager {

class ScheduleTool {
 public:
  virtual ~ScheduleTool() = default;

  // Performs the action named by the `manage_schedule` arguments object.
  // Fails with -32602 for a missing parameter ("Missing 'action'
  // parameter", ...), -32603 for a failed operation, and "Unknown action: "
  // followed by the action.
  virtual base::Expected<std::vector<mcp::Content>, mcp::ErrorData> execute(const base::Json& arguments) = 0;
};

}  // namespace nuvex::agents::extension_manager
