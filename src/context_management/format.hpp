#pragma once

// The plain-text form of a message inside a compaction or tool-pair summary
// prompt: "[user]: " or "[assistant]: " followed by one line (or more) per
// content block that says something to a summariser.

#include <string>

#include "provider_types/conversation/message.hpp"

namespace nuvex::context_management::format {

// "[<role>]: " + the renderings of its blocks joined with "\n", or
// "[<role>]: <empty message>" when no block renders (thinking is left out).
std::string format_message_for_compacting(const conversation::Message& message);
// The same text appended to `out`, for joining many messages without a copy
// of each.
void append_message_for_compacting(std::string& out, const conversation::Message& message);
// About the size of that text (tool arguments are not measured), to reserve
// room for a whole conversation at once.
std::size_t compacting_size_hint(const conversation::Message& message);

}  // namespace nuvex::context_management::format
