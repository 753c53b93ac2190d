#include "core/turn/machine/request_preparer.hpp"

#include <chrono>
#include <ranges>
#include <span>
#include <utility>

#include "core/agents/agent.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/hints/load_hints.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/machine/tool_confirmation.hpp"
#include "core/turn/moim.hpp"
#include "core/turn/reply_parts/tool_list.hpp"

namespace nuvex::turn::machine {

namespace {

using conversation::Message;

// The kickoff's time; now when there is none or no date represents it.
std::chrono::system_clock::time_point turn_time(std::span<const Message> since_kickoff) {
  if (!since_kickoff.empty())
    if (auto at = session::message_timestamp_to_datetime(since_kickoff.front().created)) return *at;
  return std::chrono::system_clock::now();
}

std::optional<std::string> previous_turn_context(std::span<const Message> since_kickoff) {
  for (const auto& message : since_kickoff | std::views::reverse)
    if (message.metadata.turn_context) return message.as_concat_text();
  return std::nullopt;
}

}  // namespace

NuvexInferenceRequestPreparer::NuvexInferenceRequestPreparer(
    std::shared_ptr<const agents::Agent> agent, std::shared_ptr<agents::SessionToolConfirmationState> lease_slot,
    std::size_t context_limit, std::shared_ptr<agents::extension_manager::ExtensionLease> first_lease)
    : agent_(std::move(agent)),
      lease_slot_(std::move(lease_slot)),
      context_limit_(context_limit),
      first_lease_(std::move(first_lease)),
      turn_(first_lease_ ? first_lease_->turn : nullptr) {}

base::Result<std::optional<session::Session>> NuvexInferenceRequestPreparer::prepare_session(
    const session::Session& session) {
  if (session.conversation) {
    const auto since_kickoff = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(*session.conversation));
    // Calls still waiting run under the lease that offered them.
    if (awaits_tool_responses(since_kickoff)) return std::optional<session::Session>();
  }
  // The turn's own lease serves its first call; extensions come and go, so
  // a later one takes a new lease in the same directory.
  auto lease = std::exchange(first_lease_, nullptr);
  if (!lease || lease->session_id != session.id) {
    lease = std::make_shared<agents::extension_manager::ExtensionLease>(
        agent_->extensions()->lease_in(session.id, session.working_dir));
    if (turn_ && turn_->session_id == session.id) lease->turn = turn_;
  }
  lease_slot_->set_extension_lease(std::move(lease));
  return std::optional<session::Session>();
}

base::Result<agent_engine::InferenceRequest> NuvexInferenceRequestPreparer::prepare(
    const session::Session& session, const conversation::Conversation& conversation,
    agent_engine::InferenceInput input) {
  const conversation::NuvexMode mode = agent_->mode_slot()->get();
  if (mode == conversation::NuvexMode::SmartApprove) agent_->inspection().apply_tool_annotations(input.tools);
  auto tools = turn::reply_parts::prepare_inference_tools(std::move(input.tools));

  if (hints_dir_ != session.working_dir) {
    hints_ = hints::load_hints::load_hints(session.working_dir);
    hints_dir_ = session.working_dir;
  }
  std::string system_prompt = agent_->prompt()->with_manager([&](agents::PromptManager& manager) {
    return manager.build_system_prompt(session.working_dir, input.prompt_parts, mode, hints_);
  });

  const auto since_kickoff = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  auto context = turn::moim::turn_context_event(session.working_dir, true, context_limit_, input.moim_parts,
                                                turn::moim::ZonedTime::local(turn_time(since_kickoff)));
  // The same text stored once per turn: it changes only with its parts.
  if (context && context->as_concat_text() == previous_turn_context(since_kickoff)) context.reset();
  // A provider that keeps its own context runs an agent program of its own,
  // which knows its time and folder.
  if (const auto provider = agent_->provider_slot()->get(); provider && provider->manages_own_context()) context.reset();

  agent_engine::InferenceRequest request;
  request.system_prompt = std::move(system_prompt);
  request.tools = std::move(tools);
  if (context) request.messages.push_back(std::move(*context));
  return request;
}

}  // namespace nuvex::turn::machine
