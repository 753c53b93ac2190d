#pragma once

// Tests on the messages a provider streams: which ones mark the first token
// of an answer, and which chunks may be merged into one message.

#include "provider_types/conversation/message.hpp"

namespace nuvex::agents::reply_parts {

// True when the message has a block other than a system notification: a
// notification is our own, not the model's first output.
bool message_has_timing_content(const conversation::Message& message);

// True for a non-empty assistant message of text, thinking and redacted
// thinking blocks only; a tool request ends a message of its own.
bool is_mergeable_assistant_chunk(const conversation::Message& message);

}  // namespace nuvex::agents::reply_parts
