// Bringing a user's answer to a tool confirmation to whoever waits for it.

#include <fmt/format.h>

#include "core/agents/agent.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/agents/tool_confirmation_router.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/seam/approval_state.hpp"
#include "core/turn/seam/operation.hpp"
#include "core/turn/turn_handle_parts.hpp"

namespace nuvex::turn {

namespace {

using conversation::Permission;

// A cancel is a refusal; earlier and later answers compare in this form.
Permission normalized(Permission permission) {
  return permission == Permission::Cancel ? Permission::DenyOnce : permission;
}

}  // namespace

base::Result<void> submit_tool_confirmation(agents::Agent& agent, std::string_view session_id_view,
                                            std::string_view request_id_view, Permission permission) {
  const std::string session_id(session_id_view);
  const std::string request_id(request_id_view);
  NUVEX_TRY(agent.sessions()->get_session(session_id, false, {}));

  auto state = agent.confirmation_coordinator()->session(session_id);
  auto submission = state->lock_submission();
  const Permission decision = normalized(permission);
  if (auto answer = state->answer(request_id)) {
    const auto* decided = answer->as_decided();
    if (!decided) return base::fail("tool confirmation request was already answered");
    if (decided->permission == decision) return {};
    return base::fail("tool confirmation request already has a different decision");
  }

  const conversation::PermissionConfirmation confirmation{conversation::PrincipalType::Tool, permission};
  bool delivered = false;
  if (auto current = agent.provider_slot()->get();
      current && current->permission_routing() == provider_types::PermissionRouting::ProviderManaged)
    delivered = current->handle_permission_confirmation(request_id, confirmation, {});
  if (!delivered) delivered = agent.confirmation_router()->deliver(session_id, request_id, confirmation);

  if (delivered) {
    if (!state->contains_request(request_id)) return {};
    return state->record_answer(request_id, ConfirmationAnswer::delivered());
  }
  if (!state->contains_request(request_id))
    return base::fail(
        fmt::format("unknown or stale tool confirmation request {} for session {}", request_id, session_id));

  // A paused state-machine turn: the answer goes into the conversation.
  auto session = NUVEX_TRY(agent.sessions()->get_session(session_id, true, {}));
  if (!session.conversation) return base::fail(fmt::format("Session {} has no conversation", session_id));
  auto turn = NUVEX_TRY(seam::operation::messages_since_kickoff(*session.conversation));
  const auto approval = seam::ApprovalState::from_messages(turn);
  if (!approval.has_confirmation_request(request_id))
    return base::fail(
        fmt::format("Tool request {} is not awaiting confirmation in session {}", request_id, session_id));
  if (auto earlier = approval.confirmation_response(request_id)) {
    if (*earlier != decision)
      return base::fail(fmt::format("Tool request {} already has a different confirmation decision", request_id));
  } else {
    if (approval.has_tool_response(request_id))
      return base::fail(fmt::format("Tool request {} already has a response", request_id));
    conversation::ToolConfirmationResponseAction response{request_id, decision};
    auto message = conversation::Message::user().with_content(conversation::ActionRequired{std::move(response)});
    NUVEX_TRY(agent.sessions()->add_message(session_id, message, {}));
  }
  return state->record_answer(request_id, ConfirmationAnswer::decided(decision));
}

}  // namespace nuvex::turn
