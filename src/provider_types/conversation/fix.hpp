#pragma once

// Repair of a conversation before it goes to a model. Each pass returns the
// changed messages and one issue text per change it made.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "provider_types/conversation/conversation.hpp"

namespace nuvex::conversation {

using Issues = std::vector<std::string>;
using Messages = std::vector<Message>;
using PassResult = std::pair<Messages, Issues>;

enum class EffectiveRole { User, Assistant, Tool };
EffectiveRole effective_role(const Message& message);
std::string_view to_string(EffectiveRole role);  // "user", "assistant", "tool"

std::pair<Conversation, Issues> fix_conversation(Conversation conversation);
// How many times `fix_conversation` ran in this process: the repair walks the
// whole conversation, and a turn should pay for it once per model call.
std::uint64_t fix_conversation_count();
PassResult fix_messages(Messages messages);

PassResult merge_text_content_items(Messages messages);
PassResult trim_assistant_text_whitespace(Messages messages);
PassResult remove_empty_messages(Messages messages);
PassResult fix_empty_tool_results(Messages messages);
PassResult fix_tool_calling(Messages messages);
PassResult merge_consecutive_messages(Messages messages);
PassResult dedupe_signed_thinking(Messages messages);
PassResult fix_lead_trail(Messages messages);
PassResult populate_if_empty(Messages messages);

// Merges on the effective role alone, for request builders.
Messages merge_consecutive_messages_for_request(Messages messages);

std::string debug_conversation_fix(const Messages& before, const Messages& after, const Issues& issues);

}  // namespace nuvex::conversation
