#pragma once

// The content that ends a prompt with an error. The forwarding of a turn's
// events is `NuvexAcpAgent::forward_agent_stream` (forward.cpp).

#include <optional>

#include "jsonrpc/peer.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::acp {

// An authentication, credits or provider error in the agent's output, as
// the error the prompt is answered with; nothing for any other block.
std::optional<jsonrpc::ErrorObject> prompt_error_from_message_content(const conversation::MessageContentBlock& block);

}  // namespace nuvex::acp
