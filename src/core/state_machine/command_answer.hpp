#pragma once

// The two ways an operation answers a slash command: with text for the user
// (the command and the answer shown, neither sent to the model, turn over),
// or by starting work (the command shown only, the model given its own
// message, turn going on). Both start from the user's command message, the
// kickoff of the turn.

#include <string_view>

#include "agent_engine/emitter.hpp"
#include "base/error.hpp"
#include "core/state_machine/types.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::state_machine {

inline constexpr std::string_view KICKOFF_WITHOUT_ID = "Persisted slash command message has no id";

// Shown to the user, never sent to the model (and the reverse).
conversation::Message user_only(conversation::Message message);
conversation::Message agent_only(conversation::Message message);

// The turn's kickoff message, which must carry an id. Errors: those of
// `messages_since_kickoff`, `no_kickoff` for an empty turn, and
// KICKOFF_WITHOUT_ID.
base::Result<conversation::Message> command_kickoff(const conversation::Conversation& conversation,
                                                    std::string_view no_kickoff);

// The effect that hides the stored command from the model.
NuvexEffect hide_command_from_model(const conversation::Message& kickoff);

// Emits the command and `text` as user-only messages; the answer stores
// that and ends the turn.
NuvexStepResult text_answer(const conversation::Message& kickoff, std::string_view text,
                            const agent_engine::Emitter& emitter);

}  // namespace nuvex::state_machine
