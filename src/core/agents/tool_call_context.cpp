#include "core/agents/tool_call_context.hpp"

#include "base/utf8.hpp"

namespace nuvex::agents {

std::optional<std::string> ToolCallContext::working_dir_str() const {
  if (!working_dir || !base::is_valid_utf8(working_dir->native())) return std::nullopt;
  return working_dir->native();
}

ToolCallResult ToolCallResult::ready(ToolCallOutcome outcome) {
  return ToolCallResult{[outcome = std::move(outcome)]() mutable { return std::move(outcome); }};
}

}  // namespace nuvex::agents
