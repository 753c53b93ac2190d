#include "core/turn/reply_parts/stream_chunks.hpp"

#include <algorithm>

namespace nuvex::turn::reply_parts {

bool is_mergeable_assistant_chunk(const conversation::Message& message) {
  return message.role == conversation::Role::Assistant && !message.content.empty() &&
         std::ranges::all_of(message.content, [](const conversation::MessageContentBlock& block) {
           return block.as<mcp::TextContent>() || block.as<conversation::ThinkingContent>() ||
                  block.as<conversation::RedactedThinkingContent>();
         });
}

}  // namespace nuvex::turn::reply_parts
