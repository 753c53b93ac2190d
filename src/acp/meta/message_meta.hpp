#pragma once

// The "nuvex" `_meta` object that every ACP record carrying a piece of a
// stored message holds: when the message was made, its id, whether it
// steered a running turn and whether the model was cut at its output-token
// limit. Clients group chunks by it and render the cut-off case from it.

#include <string_view>

#include "acp_sdk/types/content.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::acp::message_meta {

using base::Json;

// Stands in for an empty answer that the output-token limit cut off.
inline constexpr std::string_view kOutputTokenLimitPlaceholder =
    "Response stopped because the model reached its output-token limit.";

// Merges the message's fields into `meta`["nuvex"]: other keys already there
// stay, a same-named key is overwritten, and a "nuvex" value that is not an
// object is replaced. `meta` must be an object.
void extend_message_meta(Json& meta, const conversation::Message& message, bool steer);

// One chunk of the message, marked with the message's own steer flag.
acp_sdk::ContentChunk content_chunk_for_message(const conversation::Message& message, acp_sdk::ContentBlock block);

// An empty assistant answer cut at the output-token limit gains the
// placeholder text, so that the client still sees one chunk for it.
conversation::Message populate_output_token_limit_content(conversation::Message message);

}  // namespace nuvex::acp::message_meta
