#include "core/turn/machine/tool_approval_operation.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "core/turn/machine/tool_confirmation.hpp"
#include "core/turn/seam/approval_state.hpp"
#include "core/turn/tool_approval.hpp"
#include "core/turn/unattended_approval.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;
using conversation::Permission;
using conversation::ToolRequest;
using tool_inspection::InspectionResult;

void audit_approval_request(const ToolRequest& request, const std::vector<InspectionResult>& results) {
  for (const auto& result : results) {
    if (result.tool_request_id != request.id || result.inspector_name != "security" || !result.finding_id) continue;
    base::log::info("security finding: approval requested",
                    {{"monotonic_counter.nuvex.prompt_injection_user_decisions", 1},
                     {"security.event_type", "approval_request"},
                     {"security.finding_id", *result.finding_id},
                     {"tool.request_id", request.id}});
    return;
  }
}

}  // namespace

NuvexEffect mark_executable(const std::string& request_id, bool executable) {
  base::Json meta = base::Json::object();
  meta[std::string(turn::seam::EXECUTABLE_META_KEY)] = executable;
  return agent_engine::ConversationEffect::ToolRequestMeta{request_id, std::move(meta)};
}

ToolApprovalOperation::ToolApprovalOperation(std::shared_ptr<agents::ModeSlot> mode,
                                             std::shared_ptr<const tool_inspection::ToolInspectionManager> inspection,
                                             std::shared_ptr<config::PermissionManager> permissions,
                                             std::shared_ptr<const agents::ActiveTurns> unattended)
    : mode_(std::move(mode)),
      inspection_(std::move(inspection)),
      permissions_(std::move(permissions)),
      unattended_(std::move(unattended)) {}

std::shared_ptr<ToolApprovalOperation> ToolApprovalOperation::for_agent(const std::shared_ptr<agents::Agent>& agent) {
  // The inspectors live inside the agent: the handle keeps the agent.
  std::shared_ptr<const tool_inspection::ToolInspectionManager> inspection(agent, &agent->inspection());
  std::shared_ptr<const agents::ActiveTurns> unattended(agent, &agent->unattended_turns());
  return std::make_shared<ToolApprovalOperation>(agent->mode_slot(), std::move(inspection), agent->permissions(),
                                                 std::move(unattended));
}

ToolApprovalOperation::Result ToolApprovalOperation::run(const session::Session& session,
                                                         const conversation::Conversation& conversation,
                                                         agent_engine::Emitter& emitter) {
  const conversation::NuvexMode mode = mode_->get();
  if (mode == conversation::NuvexMode::Chat) return NuvexOperationResult();

  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  const auto state = turn::seam::ApprovalState::from_messages(turn);
  NuvexStepResult answer;

  for (const auto& response : state.responses()) {
    const bool allowed = turn::allows(response.permission);
    const bool marked_true = response.executable == true;
    if (response.tool_name && (response.permission == Permission::AlwaysDeny ||
                               (response.permission == Permission::AlwaysAllow && !marked_true))) {
      for (const auto& request : state.requests())
        if (request.id == response.request_id)
          turn::record_tool_decision(request, {}, response.permission, *inspection_, *permissions_);
    }
    if (response.executable != allowed) answer.effects.push_back(mark_executable(response.request_id, allowed));
  }

  std::vector<ToolRequest> pending = state.pending_requests();
  for (const auto& request : turn::take_final_output_calls(pending))
    answer.effects.push_back(mark_executable(request.id, true));
  bool asked = false;
  if (!pending.empty()) {
    const auto results = inspection_->inspect_tools(session.id, pending, conversation.messages(), mode);
    // Without a permission inspector nothing is approved unasked.
    auto filed = inspection_->process_inspection_results_with_permission_inspector(pending, results);
    if (!filed) filed = tool_inspection::PermissionCheckResult{{}, pending, {}};

    for (const auto& request : filed->denied) answer.effects.push_back(mark_executable(request.id, false));
    const bool nobody_answers = unattended_ && unattended_->contains(session.id);
    for (const auto& request : filed->needs_approval) {
      answer.effects.push_back(mark_executable(request.id, false));
      if (nobody_answers) {
        Message refusal = Message::user();
        refusal.add_tool_response_with_metadata(request.id, turn::unattended_denial(mode), request.metadata);
        answer.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(refusal))));
        continue;
      }
      Message question = turn::tool_confirmation_message(request, results);
      question.metadata = conversation::MessageMetadata::user_only();
      answer.effects.push_back(agent_engine::ConversationEffect::append(std::move(question)));
      audit_approval_request(request, results);
      asked = true;
    }
    for (const auto& request : filed->approved) answer.effects.push_back(mark_executable(request.id, true));
  }

  if (!answer.effects.empty()) {
    // A question ends the run with the step that asks it. A further step
    // would only find the question waiting, and a turn cancelled meanwhile
    // (a front end that cannot ask ends the turn as soon as it sees the
    // question) would have that step close the call instead, so what the
    // session keeps would depend on which came first. The call stays open
    // with its question, for a later resume to take up.
    answer.done = asked;
    return NuvexOperationResult(std::move(answer));
  }
  // A question still waiting ends the run here: an answer stored while the
  // run goes on must not let later steps run or call the model with some
  // calls decided and others not. The turn takes the answers up in a run of
  // their own once all are in. A cancelled turn passes, so that the
  // inference's cancellation closes the open calls.
  if (!emitter.is_cancelled() && !tool_confirmation::pending_tool_confirmations(conversation).empty()) {
    answer.done = true;
    return NuvexOperationResult(std::move(answer));
  }
  return NuvexOperationResult();
}

}  // namespace nuvex::turn::machine
