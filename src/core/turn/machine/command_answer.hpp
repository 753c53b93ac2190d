#pragma once

// How a state-machine operation answers a slash command: with text for the
// user (the command and the answer shown, neither sent to the model, turn
// over), or by starting work (the command shown only, the model given its
// own message, turn going on). Both start from the user's command message,
// the kickoff of the turn, which stays stored but is hidden from the model.

#include <string_view>

#include "agent_engine/emitter.hpp"
#include "base/error.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/machine/types.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::machine {

inline constexpr std::string_view COMMAND_WITHOUT_ID = "Persisted slash command message has no id";

// Shown to the user, never sent to the model (and the reverse): the classic
// loop's marks, so both engines store a command's messages alike.
using turn::agent_only;
using turn::user_only;

// The stored message that carried the command: the first message since the
// kickoff. Fails with the kickoff search's error, with `no_kickoff` when the
// turn holds no message, or with COMMAND_WITHOUT_ID when it has no id.
base::Result<conversation::Message> command_kickoff(const conversation::Conversation& conversation,
                                                    std::string_view no_kickoff);

// Emits a user-only copy of the command, then the reply; the answer hides
// the stored command from the model, appends the reply as emitted and ends
// the turn.
NuvexStepResult answer_command(const conversation::Message& kickoff, conversation::Message reply,
                               const agent_engine::Emitter& emitter);

// The same with a reply shown only to the user: an assistant message with
// that text.
NuvexStepResult answer_command_with_text(const conversation::Message& kickoff, std::string_view text,
                                         const agent_engine::Emitter& emitter);

// The effect that leaves a stored message to the user alone.
NuvexEffect hide_from_model(const conversation::Message& message);

}  // namespace nuvex::turn::machine
