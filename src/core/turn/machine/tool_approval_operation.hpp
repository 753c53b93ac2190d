#pragma once

// The approval pass of a state-machine step: every tool call the model asked
// for in the turn is decided once and the decision is written into the
// conversation as the request's "nuvex.executable" mark, which the tool
// execution operation obeys. Calls the inspectors approve are marked true;
// refused ones false; those needing the user's approval false with a
// question appended, and the user's answers turn the mark once they arrive.
// Nothing runs and nothing is emitted here. In chat mode the pass does
// nothing: no call runs in chat mode anyway.

#include <memory>
#include <string>

#include "core/agents/agent.hpp"
#include "core/agents/agent_slots.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "core/turn/machine/types.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::turn::machine {

inline constexpr std::string_view TOOL_APPROVAL_OPERATION = "tool_approval";

// The effect that writes {"nuvex.executable": executable} into the request's
// `_meta`.
NuvexEffect mark_executable(const std::string& request_id, bool executable);

class ToolApprovalOperation final : public NuvexOperation {
 public:
  // `mode`: the slot the agent's approval mode lives in. `permissions` gets
  // the "always" answers, only while the inspectors hold a permission
  // inspector.
  // `unattended`, when given, names the sessions whose questions nobody
  // can answer: their calls needing approval are refused at once instead.
  ToolApprovalOperation(std::shared_ptr<agents::ModeSlot> mode,
                        std::shared_ptr<const tool_inspection::ToolInspectionManager> inspection,
                        std::shared_ptr<config::PermissionManager> permissions,
                        std::shared_ptr<const agents::ActiveTurns> unattended = nullptr);
  // Over the agent's mode, inspectors and permission store.
  static std::shared_ptr<ToolApprovalOperation> for_agent(const std::shared_ptr<agents::Agent>& agent);

  std::string_view name() const override { return TOOL_APPROVAL_OPERATION; }

  // Applies the answers that arrived, then decides the calls still
  // undecided; handled when anything is to be written, and done when that
  // includes a question. With nothing to write while a question of the turn
  // still waits for its answer, the answer is done without effects: the run
  // ends there too.
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

 private:
  std::shared_ptr<agents::ModeSlot> mode_;
  std::shared_ptr<const tool_inspection::ToolInspectionManager> inspection_;
  std::shared_ptr<config::PermissionManager> permissions_;
  std::shared_ptr<const agents::ActiveTurns> unattended_;
};

}  // namespace nuvex::turn::machine
