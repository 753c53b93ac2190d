#pragma once

// Which streamed chunks belong to one message: consecutive assistant chunks
// of text and thinking share an id, so the conversation merges them.

#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::reply_parts {

// True for a non-empty assistant message of text, thinking and redacted
// thinking blocks only; a tool request ends a message of its own.
bool is_mergeable_assistant_chunk(const conversation::Message& message);

}  // namespace nuvex::turn::reply_parts
