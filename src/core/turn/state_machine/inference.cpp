#include "core/turn/state_machine/inference.hpp"

namespace nuvex::turn::state_machine::inference {

bool ends_with_successful_tool_response(std::span<const conversation::Message> messages) {
  if (messages.empty()) return false;
  bool any = false;
  for (const auto& block : messages.back().content) {
    const auto* response = block.as<conversation::ToolResponse>();
    if (!response) continue;
    if (!response->tool_result || response->tool_result->is_error.value_or(false)) return false;
    any = true;
  }
  return any;
}

}  // namespace nuvex::turn::state_machine::inference
