#pragma once

// The last answer to tool calls: every request still pending once the
// operations that run tools have had their turn (a tool nobody serves, a
// tool the model was not offered, unparsable arguments, a refused call, the
// final-output tool without a recipe response) gets a tool response, so the
// model can go on. Responses for tools nobody serves carry the marker
// "nuvex.unclaimed_tool"; the model's next request turns that marker into
// the list of the tools it was offered (`with_available_tools_hint`).

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state_machine/types.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::state_machine {

inline constexpr std::string_view UNKNOWN_TOOL_OPERATION = "unknown_tool";
inline constexpr std::string_view UNCLAIMED_TOOL_META_KEY = "nuvex.unclaimed_tool";
inline constexpr std::string_view FINAL_OUTPUT_TOOL_NAME = "recipe__final_output";

// "Tool '<name>' is not available."
std::string tool_not_available_text(std::string_view tool_name);

// The names of `tools`, sorted byte-wise, each once, joined with ", ".
std::string advertised_name_text(std::span<const mcp::Tool> tools);

// The messages as the model gets them: the marker is removed from every tool
// response, and a marked response whose result is not a protocol error gains
// one text item "Available tools: [<advertised_name_text>]."
std::vector<conversation::Message> with_available_tools_hint(std::span<const conversation::Message> messages,
                                                             std::span<const mcp::Tool> tools);

class UnknownToolOperation final : public NuvexOperation {
 public:
  explicit UnknownToolOperation(std::shared_ptr<const hooks::HookManager> hooks);

  std::string_view name() const override { return UNKNOWN_TOOL_OPERATION; }

  // Answers every remaining request in one user message (not done).
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

 private:
  std::shared_ptr<const hooks::HookManager> hooks_;
};

}  // namespace nuvex::state_machine
