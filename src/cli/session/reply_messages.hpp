#pragma once

// Reading the messages of a reply: the confirmation and elicitation requests
// they may carry, whether they show any text, and the log events of the tool
// calls they record.

#include <optional>

#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::cli {

// Where the session's structured log events come from.
inline constexpr std::string_view kSessionLogTarget = "nuvex_cli::session";

// A copy of the first "toolConfirmation" action block of the message.
std::optional<conversation::ToolConfirmationRequest> find_tool_confirmation(const conversation::Message& message);
// A copy of the first "elicitation" action block of the message.
std::optional<conversation::ElicitationRequestAction> find_elicitation_request(const conversation::Message& message);

// Some text block is not blank.
bool message_has_text(const conversation::Message& message);

// "Tool call started" for every tool request of the message and "Tool call
// completed" for every tool response, named after the request in
// `conversation` with the same id (searched newest first), else "unknown".
void log_tool_metrics(const conversation::Message& message, const conversation::Conversation& conversation);

}  // namespace nuvex::cli
