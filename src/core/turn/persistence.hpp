#pragma once

// How a turn keeps its in-memory conversation, the stored session and the
// events it sends in step: ids for messages, storing and appending them, the
// turn context stored only when it changed, a model call's usage attached to
// the message it produced, and the projections of messages that leave the
// agent.
//
// Threading: the conversation passed in belongs to the caller's turn and is
// used by one thread at a time; the store serialises its own writers.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/turn_lease.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn {

// Gives the message an id when it has none and appends a copy (merged into
// the last message when that has the same id). Stores nothing.
conversation::Message push_message_with_id(conversation::Conversation& conversation, conversation::Message message);

// Gives the message an id when it has none and stores it in the session.
base::Result<conversation::Message> persist_message_with_id(const session::SessionManager& session_manager,
                                                            std::string_view session_id, conversation::Message message,
                                                            const base::CancellationToken& token = {});

// Stores `messages` as `SessionManager::add_messages` does, taking the
// turn's lease (when given and not held yet) in the same transaction: the
// turn's first write takes it without a commit of its own. Fails with
// "session already has an active turn", storing nothing, when another live
// turn took it first.
base::Result<void> add_turn_messages(const session::SessionManager& session_manager, std::string_view session_id,
                                     std::span<const conversation::Message> messages, session::TurnLease* lease,
                                     session::CommitWait wait = session::CommitWait::disk);

// Stores the message as above, then appends it to the conversation; a
// failed store leaves the conversation unchanged.
base::Result<conversation::Message> persist_and_push_message_with_id(conversation::Conversation& conversation,
                                                                     const session::SessionManager& session_manager,
                                                                     std::string_view session_id,
                                                                     conversation::Message message,
                                                                     const base::CancellationToken& token = {});

// Whether `turn_context` says something else than the newest turn context
// message of `conversation` (true when there is none).
bool turn_context_changed(const conversation::Message& turn_context, const conversation::Conversation& conversation);

// Stores and appends the turn context message unless the newest turn
// context message of the conversation has the same text; the block is
// rebuilt before every model call and mostly unchanged.
base::Result<void> persist_turn_context_if_changed(std::optional<conversation::Message> turn_context,
                                                   conversation::Conversation& conversation,
                                                   const session::SessionManager& session_manager,
                                                   std::string_view session_id,
                                                   const base::CancellationToken& token = {});

// Sets the usage of one model call on the assistant message it produced
// among `messages` (the last one with `message_id`, else the last assistant
// message), replacing an earlier usage. Returns the message's id and the
// usage for a usage event when the user sees something of the message.
std::optional<std::pair<std::optional<std::string>, conversation::MessageUsage>> attach_turn_usage(
    conversation::Conversation& messages, const conversation::ProviderUsage& usage,
    const std::optional<std::string>& message_id);

// A message event whose message has no id gets a generated one; every other
// event passes unchanged.
turn_types::AgentEvent ensure_message_event_id(turn_types::AgentEvent event);

// The text parts the model sees, joined with line feeds.
std::string agent_visible_message_text(const conversation::Message& message);

// The message with only the content the user sees, as message events carry it.
conversation::Message project_message_for_user_event(const conversation::Message& message);

// One provider reply's usage as a message carries it: the counts, the cost
// and its source, the timing.
conversation::MessageUsage message_usage_of(const conversation::ProviderUsage& usage);

}  // namespace nuvex::turn
