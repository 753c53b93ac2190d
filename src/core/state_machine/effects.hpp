#pragma once

// The session store as the state machine's effect handler: an answer's
// effects are written in order, and only once all of them are stored do
// their events go out, so a consumer never hears of data that is not there.
//
// A failing effect ends the call with its error: the effects before it stay
// stored, the ones after it are not written, and no event is emitted at all.
// Appended messages and usage bookings that follow one another are written
// in one transaction, each under a savepoint of its own (one commit for the
// lot, a failing one undone alone); every other effect commits on its own.
//
// Writes run with a token of their own rather than the turn's: an answer is
// stored whole once it exists, also the one a cancelled turn gives; the
// store's busy time-out bounds the waits.

#include <memory>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "agent_engine/operation.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"
#include "core/state_machine/nuvex_effect.hpp"

namespace nuvex::state_machine {

class SessionManagerEffectHandler final : public agent_engine::EffectHandler<session::Session, NuvexEffect> {
 public:
  explicit SessionManagerEffectHandler(std::shared_ptr<const session::SessionManager> sessions)
      : sessions_(std::move(sessions)) {}

  // Gives every message an id and prices the usage first (`usage::enrich`),
  // so `effects` is left as it was stored.
  base::Result<void> apply_effects(const session::Session& session, std::vector<NuvexEffect>& effects,
                                   agent_engine::Emitter& emitter) override;

 private:
  std::shared_ptr<const session::SessionManager> sessions_;
};

// The compacted-conversation save, in one immediate transaction: each
// message not yet stored is inserted; a stored one keeps its row and only
// takes the message's `agentVisible` (metadata stored as NULL or unreadable
// counts as the default); rows the list does not name stay. Every message
// must have an id.
base::Result<void> save_compacted_conversation(session::SessionStorage& storage, std::string_view session_id,
                                               const std::vector<conversation::Message>& messages);

}  // namespace nuvex::state_machine
