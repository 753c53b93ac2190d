#pragma once

// The pieces of asking the user about one tool request, shared by the turn's
// approval dialogue and every other caller that must get the same approval
// for something it is about to run.

#include <span>
#include <string_view>

#include <memory>
#include <optional>
#include <vector>
#include "base/stream.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/tool_execution.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::turn {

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

// Takes the calls of the recipe's final-output tool out of `requests` and
// returns them, in order. That tool only records the task's answer and
// touches nothing outside, so its calls run without approval in every mode:
// a run nobody can answer would otherwise refuse the task its only way to
// hand back its result. Calls that failed stay in `requests`.
std::vector<conversation::ToolRequest> take_final_output_calls(std::vector<conversation::ToolRequest>& requests);

// The answer a call gets when the user cancelled the reply at its
// confirmation: an "invalid request" error saying so.
conversation::ToolResult cancelled_by_user_result();

// Answers every denied request with the refusal.
void handle_denied_tools(std::span<const conversation::ToolRequest> denied, RequestToResponse& responses);

// Asks the user about each request in turn: yields the confirmation request,
// waits for the answer (cancelled through the token given to `next`; an
// answer that came before the cancel still counts), then starts the call
// (its stream appended to `tool_streams`) or writes the refusal, and stores
// "always" answers; a cancel answer writes the cancelled response. `responses` and `tool_streams` must
// outlive the stream; both are changed only while the caller pulls it.
// Approved calls run under `lease` (the turn's), or the session's current
// lease when none is given.
base::Stream<base::Result<conversation::Message>> handle_approval_tool_requests(
    Agent& agent, std::vector<conversation::ToolRequest> requests, ToolStreams& tool_streams,
    RequestToResponse& responses, std::optional<base::CancellationToken> token, session::Session session,
    std::vector<tool_inspection::InspectionResult> inspection_results,
    std::shared_ptr<const extension_manager::ExtensionLease> lease = nullptr);

}  // namespace nuvex::turn
