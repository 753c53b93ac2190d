#pragma once

// The pieces of asking the user about one tool request, shared by the turn's
// approval dialogue and every other caller that must get the same approval
// for something it is about to run.

#include <span>
#include <string_view>

#include "core/tool_inspection/tool_inspection.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::agents {

// The assistant message that asks the user to confirm `request` (an
// action-required toolConfirmation block). Its prompt is the message of the
// first verdict on the request when that verdict is an alert. The request's
// tool call must hold parameters.
conversation::Message tool_confirmation_message(const conversation::ToolRequest& request,
                                                std::span<const tool_inspection::InspectionResult> results);

// What follows the user's answer about `request`: the answer is audited when
// the security inspector raised a finding on it, and an "always" answer is
// stored as the tool's permission when a permission inspector is installed.
void record_tool_decision(const conversation::ToolRequest& request,
                          std::span<const tool_inspection::InspectionResult> results,
                          conversation::Permission permission, const tool_inspection::ToolInspectionManager& inspectors,
                          config::PermissionManager& permissions);

// True for the answers that let the call run.
inline bool allows(conversation::Permission permission) {
  return permission == conversation::Permission::AlwaysAllow || permission == conversation::Permission::AllowOnce;
}

}  // namespace nuvex::agents
