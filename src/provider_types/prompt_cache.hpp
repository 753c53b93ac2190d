#pragma once

// Which kind of prompt caching a model's service offers, and where cache
// breakpoints go in a chat-completions request for the services that reuse a
// cached prefix only up to a marked block.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace nuvex::provider_types {

struct CacheSemantics {
  enum class Kind {
    Explicit,     // the request marks breakpoints
    Automatic,    // the service caches prefixes by itself
    Unspecified,  // not known for this model
    Unsupported,
  };

  Kind kind = Kind::Unspecified;
  std::size_t max_breakpoints = 4;

  // Provider names compare exactly.
  static CacheSemantics for_model(std::string_view provider_name, std::string_view model_name);
  bool operator==(const CacheSemantics&) const = default;
};

// Whether a message's last content block (or its string content) is worth a
// breakpoint: non-blank text or an image URL.
bool has_cacheable_content(const base::Json& message);
// Sets the breakpoint on the message's last content block; string content
// becomes a one-block array first.
void mark_last_content_block(base::Json& message);
// Running count of blocks (content blocks, tool calls, reasoning) after each message.
std::vector<std::size_t> cumulative_block_offsets(const base::Json& messages);
// Marks at most four breakpoints: the latest cacheable message, one earlier
// message about twenty blocks back, the first system message and the last tool.
void apply_chat_payload_breakpoints(base::Json& payload);

}  // namespace nuvex::provider_types
