#pragma once

// A conversation as the "messages" array of an Anthropic Messages request:
// only content the service accepts is sent (the rest is dropped or replaced
// by a short note), earlier reasoning is replayed only from the model that
// answers now, and the newest user turns carry prompt-cache markers.

#include <span>
#include <vector>

#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/formats/anthropic_options.hpp"

namespace nuvex::formats::anthropic {

// Never empty: a conversation with nothing to send becomes one user message
// saying "Ignore". Consecutive messages of one role stay apart.
std::vector<base::Json> format_messages_with_options(std::span<const conversation::Message> messages,
                                                     const AnthropicFormatOptions& options);

}  // namespace nuvex::formats::anthropic
