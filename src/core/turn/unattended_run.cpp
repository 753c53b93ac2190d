#include "core/turn/unattended_run.hpp"

#include <variant>

#include "base/json.hpp"
#include "base/log.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn {
namespace {

using conversation::ActionRequired;
using conversation::Message;

template <typename Action>
const Action* action_of(const Message& message) {
  for (const auto& block : message.content)
    if (const auto* action = block.as<ActionRequired>())
      if (const auto* found = std::get_if<Action>(&action->data)) return found;
  return nullptr;
}

}  // namespace

std::optional<UnattendedFailure> run_unattended(TurnHandle& handle, const UnattendedRun& run) {
  while (auto item = handle.next()) {
    if (!*item) return UnattendedFailure{std::move(*item).error(), !handle.cancelled()};
    const auto* event = std::get_if<turn_types::MessageEvent>(&**item);
    if (!event) {
      if (run.on_event) run.on_event(**item);
      continue;
    }
    if (const auto* confirmation = action_of<conversation::ToolConfirmationAction>(event->message)) {
      if (run.log_answers)
        base::log::warn("Tool confirmation required in non-interactive mode, denying",
                        {{"tool_name", confirmation->tool_name}});
      if (auto denied = handle.answer_confirmation(confirmation->id, conversation::Permission::DenyOnce); !denied)
        base::log::warn("Failed to deny tool confirmation: " + denied.error().message());
      continue;
    }
    if (const auto* elicitation = action_of<conversation::ElicitationRequestAction>(event->message)) {
      if (run.log_answers) base::log::warn("Elicitation requested in non-interactive mode, declining");
      if (auto declined = handle.answer_elicitation(elicitation->id, base::Json::object(),
                                                    conversation::ElicitationAction::Decline);
          !declined)
        base::log::warn("Failed to decline elicitation: " + declined.error().message());
      continue;
    }
    if (run.on_message) run.on_message(event->message);
  }
  return std::nullopt;
}

}  // namespace nuvex::turn
