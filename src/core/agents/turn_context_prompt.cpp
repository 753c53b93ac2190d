#include "core/agents/turn_context_prompt.hpp"

namespace nuvex::agents {

std::string turn_context_system_prompt() {
  std::string text(TURN_CONTEXT_SYSTEM_PROMPT_TEMPLATE);
  for (auto at = text.find(TURN_CONTEXT_TAG_PLACEHOLDER); at != std::string::npos;
       at = text.find(TURN_CONTEXT_TAG_PLACEHOLDER, at + TURN_CONTEXT_TAG.size()))
    text.replace(at, TURN_CONTEXT_TAG_PLACEHOLDER.size(), TURN_CONTEXT_TAG);
  return text;
}

}  // namespace nuvex::agents
