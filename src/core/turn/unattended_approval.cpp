#include "core/turn/unattended_approval.hpp"

#include "core/agents/agent.hpp"

namespace nuvex::turn {
namespace {

using conversation::NuvexMode;

int looseness(NuvexMode mode) {
  switch (mode) {
    case NuvexMode::Chat: return 0;
    case NuvexMode::Approve: return 1;
    case NuvexMode::SmartApprove: return 2;
    case NuvexMode::Auto: return 3;
  }
  return 0;
}

}  // namespace

NuvexMode stricter_mode(NuvexMode a, NuvexMode b) { return looseness(a) <= looseness(b) ? a : b; }

std::string unattended_denial_text(NuvexMode mode) {
  return "The tool call was denied: this delegated task runs in " + std::string(conversation::to_string(mode)) +
         " mode and nobody can answer an approval request.";
}

mcp::CallToolResult unattended_denial(NuvexMode mode) {
  mcp::CallToolResult refusal;
  refusal.content.push_back(mcp::TextContent{unattended_denial_text(mode), std::nullopt, std::nullopt});
  refusal.is_error = true;
  return refusal;
}

agents::ActiveTurns::Guard unattended_turn(Agent& agent, std::string session_id) {
  return agent.unattended_turns().begin(std::move(session_id));
}

bool runs_unattended(const Agent& agent, std::string_view session_id) {
  return agent.unattended_turns().contains(session_id);
}

void deny_unattended(std::span<const conversation::ToolRequest> requests, NuvexMode mode,
                     RequestToResponse& responses) {
  for (const auto& request : requests) {
    // A call that failed already is answered with its own error, as when
    // someone is there to ask.
    if (!request.tool_call) continue;
    auto it = responses.find(request.id);
    if (it == responses.end()) continue;
    it->second.add_tool_response_with_metadata(request.id, unattended_denial(mode), request.metadata);
  }
}

}  // namespace nuvex::turn
