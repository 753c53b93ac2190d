#pragma once

// Asking the client whether a tool call may go ahead: the four choices
// offered, how the client's answer becomes the agent's `Permission`, and
// the request itself, `handle_tool_permission_request` (what it carries is
// in turn_records.hpp).

#include <vector>

#include "acp/result_ext.hpp"
#include "acp/turn_records.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/types/permission.hpp"
#include "core/turn/turn_handle.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::acp {

// The option of `kind`, its id and name both the kind's wire name.
acp_sdk::PermissionOption permission_option(acp_sdk::PermissionOptionKind kind);
// allow_always, allow_once, reject_once, reject_always.
std::vector<acp_sdk::PermissionOption> permission_options();

enum class PermissionDecision {
  AllowAlways,
  AllowOnce,
  RejectAlways,
  RejectOnce,
  Cancel,
};

// The option ids compared exactly; anything unknown, and a cancelled
// request, is Cancel.
PermissionDecision permission_decision_from(const acp_sdk::RequestPermissionOutcome& outcome);
conversation::Permission permission_for(PermissionDecision decision);

// Sends session/request_permission; the answer reaches the agent later,
// on a connection task.
AcpResult<void> handle_tool_permission_request(const acp_sdk::ClientConnection& connection,
                                               const std::string& session_id, const PendingToolPermission& request,
                                               PermissionAnswerContext context);

// In order; stops at the first that cannot be sent.
AcpResult<void> resend_pending_tool_permissions(const acp_sdk::ClientConnection& connection,
                                                const turn::TurnAnswers& answers,
                                                const std::vector<PendingToolPermission>& pending,
                                                const std::optional<base::CancellationToken>& run_token);

}  // namespace nuvex::acp
