#pragma once

// How many tokens a conversation occupies in the model's context, estimated
// locally when no provider-reported total is at hand.

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::context_management {

// The sum over the messages the agent sees of each one's own chat estimate
// (its content, 4 for the message and 3 for the reply priming); hidden
// messages count nothing. A sum past the signed 32-bit range is an error.
base::Result<std::int32_t> count_context_tokens(std::span<const conversation::Message> messages);

// At least what `count_context_tokens` gives when it succeeds, without
// loading the encoder.
std::size_t context_tokens_upper_bound(std::span<const conversation::Message> messages);

}  // namespace nuvex::context_management
