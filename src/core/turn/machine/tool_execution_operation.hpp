#pragma once

// The tool calls of a state-machine step: the approved calls the model asked
// for run side by side through the session's extension lease, and their
// results become one tool-response message. The operation also offers the
// model the lease's tools, writes the "Extensions" section and the
// subdirectory hints of the system prompt, and passes on the extensions'
// per-turn context texts.
//
// A call runs only when the approval operation marked it executable; the
// lease is the one whose tools were offered (the session's lease slot),
// taken afresh only for calls that predate the slot. Calls of tools the
// lease does not serve are left to the later operations.
//
// Threading: `run` blocks until every started call has answered or the
// turn is cancelled; the calls run on task-pool threads. The slot's lock is
// held only to read or replace the lease, the mode slot's only to read it.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/agent_slots.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/turn/machine/types.hpp"
#include "core/turn/tool_execution.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::turn::machine {

inline constexpr std::string_view TOOL_EXECUTION_OPERATION = "tool_execution";

// The answers this operation gives in place of a call's result.
inline constexpr std::string_view EXPIRED_APPROVAL_TEXT =
    "Tool approval expired because its extension lease is no longer available. Request the tool again.";
inline constexpr std::string_view INTERRUPTED_TEXT = "Tool call was interrupted before completing";
using turn::CHAT_MODE_ANSWER;
using turn::DECLINED_RESPONSE;
// "The tool call could not be parsed: <error>. Correct the arguments and try again."
std::string invalid_call_text(std::string_view error);
// The same in chat mode: "The tool call could not be parsed: <error>."
std::string invalid_call_text_in_chat(std::string_view error);

// A result with one text content, flagged as an error or not.
mcp::CallToolResult text_tool_result(std::string_view text, bool is_error);

class ToolExecutionOperation final : public NuvexOperation {
 public:
  using LeaseHandle = agents::SessionToolConfirmationState::Lease;

  // `container`: where the session's tools run. `lease_slot`: the session's
  // tool-confirmation state, whose lease slot this operation shares with
  // the request preparer and the skill operation.
  ToolExecutionOperation(std::optional<std::string> container, std::shared_ptr<const hooks::HookManager> hooks,
                         std::shared_ptr<agents::ModeSlot> mode,
                         std::shared_ptr<agents::extension_manager::ExtensionManager> extension_manager,
                         std::shared_ptr<agents::SessionToolConfirmationState> lease_slot);
  // Over the agent's container, hook rules, mode and extensions, and the
  // session's slot; the leases it takes hand the tools `turn`, the facts of
  // the turn it runs in, when there is one.
  static std::shared_ptr<ToolExecutionOperation> for_agent(const std::shared_ptr<agents::Agent>& agent,
                                                           const std::string& session_id,
                                                           std::shared_ptr<const agents::TurnFacts> turn = nullptr);

  std::string_view name() const override { return TOOL_EXECUTION_OPERATION; }

  base::Result<std::vector<mcp::Tool>> inference_tools(const session::Session& session) override;
  base::Result<std::vector<agent_engine::PromptPart>> prompt_parts(
      const session::Session& session, const conversation::Conversation& conversation) override;
  base::Result<std::vector<std::string>> moim_parts(const session::Session& session,
                                                    const conversation::Conversation& conversation) override;
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;
  // `/prompts` and `/prompt`, over the session's lease.
  Result run_command(std::string_view command, std::string_view args, const session::Session& session,
                     const conversation::Conversation& conversation, agent_engine::Emitter& emitter) override;

  // The slot's lease when it was taken for this session, else a fresh one.
  LeaseHandle lease(const session::Session& session);
  // A lease in the session's stored working directory (the passed session's
  // when the row cannot be read), which replaces the slot's.
  LeaseHandle resolve_lease(const session::Session& session);

  // Starts nothing yet: the call runs when the result is run. The pre-tool
  // hooks run now, inside the call's span, and may refuse the call (the
  // refusal is the ready result); `token` cancels the running call. The
  // hooks, before and after it, end with `turn_token`: the call is cancelled
  // only once the step stops waiting for it, a hook at once.
  turn::ToolCallResult dispatch_tool_call(const agents::extension_manager::ExtensionLease& lease,
                                          const mcp::CallToolRequestParams& call, const std::string& request_id,
                                          const session::Session& session, const base::CancellationToken& token,
                                          const base::CancellationToken& turn_token);

 private:
  std::optional<std::string> container_;
  std::shared_ptr<const hooks::HookManager> hooks_;
  std::shared_ptr<agents::ModeSlot> mode_;
  std::shared_ptr<agents::extension_manager::ExtensionManager> extension_manager_;
  std::shared_ptr<agents::SessionToolConfirmationState> lease_slot_;
  std::shared_ptr<const agents::TurnFacts> turn_;
};

}  // namespace nuvex::turn::machine
