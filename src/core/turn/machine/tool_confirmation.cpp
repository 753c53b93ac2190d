#include "core/turn/machine/tool_confirmation.hpp"

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent_engine/operation.hpp"
#include "core/turn/seam/approval_state.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Message;

// The turn's messages, or every message when no kickoff is found.
std::span<const Message> current_turn(const conversation::Conversation& conversation) {
  const auto& messages = conversation.messages();
  auto kickoff = agent_engine::operation::kickoff_index(conversation);
  const std::size_t start = kickoff ? *kickoff : 0;
  return std::span<const Message>(messages).subspan(start);
}

}  // namespace

namespace tool_confirmation {

std::vector<conversation::ToolConfirmationRequest> pending_tool_confirmations(
    const conversation::Conversation& conversation) {
  std::vector<conversation::ToolConfirmationRequest> candidates;
  std::set<std::string_view> answered_by_result;
  std::set<std::string_view> answered_by_user;
  for (const auto& message : current_turn(conversation)) {
    for (const auto& block : message.content) {
      if (const auto* response = block.as<conversation::ToolResponse>()) {
        answered_by_result.insert(response->id);
      } else if (const auto* action = block.as<conversation::ActionRequired>()) {
        if (const auto* asked = std::get_if<conversation::ToolConfirmationAction>(&action->data)) {
          candidates.push_back({asked->id, asked->tool_name, asked->arguments, asked->prompt});
        } else if (const auto* answer = std::get_if<conversation::ToolConfirmationResponseAction>(&action->data)) {
          answered_by_user.insert(answer->id);
        }
      }
    }
  }
  std::erase_if(candidates, [&](const conversation::ToolConfirmationRequest& request) {
    return answered_by_result.contains(request.id) || answered_by_user.contains(request.id);
  });
  return candidates;
}

bool has_unapplied_tool_confirmation_response(const conversation::Conversation& conversation) {
  return turn::seam::ApprovalState::from_messages(current_turn(conversation))
      .has_unapplied_confirmation_response();
}

}  // namespace tool_confirmation

bool awaits_tool_responses(std::span<const Message> turn) {
  std::unordered_set<std::string_view> answered;
  for (const auto& message : turn)
    for (const auto& block : message.content)
      if (const auto* response = block.as<conversation::ToolResponse>()) answered.insert(response->id);
  for (const auto& message : turn)
    for (const auto& block : message.content)
      if (const auto* request = block.as<conversation::ToolRequest>())
        if (!answered.contains(request->id)) return true;
  return false;
}

}  // namespace nuvex::turn::machine
