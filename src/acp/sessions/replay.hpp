#pragma once

// The stored conversation of a loaded session streamed back to the client as
// the same updates a live turn sends (message and thought chunks, tool calls
// and their updates, per-message usage), so the client can rebuild its view.
// `load_session::replay_conversation_to_client` (load_session.hpp) is the
// entry; the steps it is made of are here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "provider_types/conversation/conversation.hpp"

namespace nuvex::acp::load_session {

// The messages the user saw, each reduced to what the user saw of it, an
// empty answer cut at the output-token limit given its placeholder, and
// none left empty.
std::vector<conversation::Message> messages_for_acp_replay(const conversation::Conversation& conversation);

// Where a replay of the last `tail` messages starts: moved back over the
// answers and tool results before it, so it starts at what they answer.
// No tail, 0, or one that covers everything: the first message.
std::size_t replay_start(const std::vector<conversation::Message>& messages, std::optional<std::uint64_t> tail);

}  // namespace nuvex::acp::load_session
