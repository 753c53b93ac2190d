#pragma once

// The external agent's permission questions: asked of the user as a tool
// confirmation, and the user's answer (or the session's mode) as the
// agent's option.

#include "acp_sdk/types/permission.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::providers::acp_agent {

enum class PermissionDecision { AllowAlways, AllowOnce, RejectAlways, RejectOnce, Cancel };

PermissionDecision decision_from(conversation::Permission permission);
bool is_refusal(PermissionDecision decision);

// Shown to the user only: tool name from the title ("Tool" without one),
// arguments from an object raw input, prompt from the first text content.
conversation::Message build_action_required_message(const acp_sdk::RequestPermissionRequest& request);

// The agent's option of the fitting kind ("always" falls back to "once" and
// back), else "cancelled".
acp_sdk::RequestPermissionResponse map_permission_response(const acp_sdk::RequestPermissionRequest& request,
                                                           PermissionDecision decision);

}  // namespace nuvex::providers::acp_agent
