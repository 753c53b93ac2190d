#pragma once

// The last answer to tool calls: every request still pending once the
// operations that run tools have had their turn (a tool nobody serves, a
// tool the model was not offered, unparsable arguments, a refused call, the
// final-output tool without a recipe response) gets a tool response, so the
// model can go on. Responses for tools nobody serves carry the marker
// "nuvex.unclaimed_tool" (`kUnclaimedToolKey`); the provider adapter turns
// that marker into the list of the offered tools in the model's next request.

#include <memory>
#include <string>
#include <string_view>

#include "core/turn/machine/provider_adapter.hpp"
#include "core/turn/machine/types.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::turn::machine {

inline constexpr std::string_view UNKNOWN_TOOL_OPERATION = "unknown_tool";
inline constexpr std::string_view FINAL_OUTPUT_TOOL_NAME = "recipe__final_output";

// "Tool '<name>' is not available."
std::string tool_not_available_text(std::string_view tool_name);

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

}  // namespace nuvex::turn::machine
