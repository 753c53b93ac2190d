#pragma once

// How a state-machine operation answers a slash command: the user's command
// message stays stored but is hidden from the model, and the reply is
// emitted and stored after it.

#include <string_view>

#include "agent_engine/emitter.hpp"
#include "base/error.hpp"
#include "core/state_machine/types.hpp"

namespace nuvex::state_machine {

inline constexpr std::string_view COMMAND_WITHOUT_ID = "Persisted slash command message has no id";

// The stored message that carried the command: the first message since the
// kickoff. Fails with the kickoff search's error, with `no_kickoff` when the
// turn holds no message, or with COMMAND_WITHOUT_ID when it has no id.
base::Result<conversation::Message> command_kickoff(const conversation::Conversation& conversation,
                                                    std::string_view no_kickoff);

// Emits a user-only copy of the command, then the reply; the answer hides
// the stored command from the model, appends the reply as emitted and ends
// the turn.
NuvexStepResult answer_command(const conversation::Message& kickoff, conversation::Message reply,
                               agent_engine::Emitter& emitter);

// The same with a reply shown only to the user: an assistant message with
// that text.
NuvexStepResult answer_command_with_text(const conversation::Message& kickoff, std::string_view text,
                                         agent_engine::Emitter& emitter);

// The effect that leaves a stored message to the user alone.
NuvexEffect hide_from_model(const conversation::Message& message);

}  // namespace nuvex::state_machine
