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

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "agent_engine/operation.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/turn_lease.hpp"
#include "core/turn/machine/nuvex_effect.hpp"
#include "core/turn/machine/session_loader.hpp"

namespace nuvex::turn::machine {

class SessionManagerEffectHandler final : public agent_engine::EffectHandler<session::Session, NuvexEffect> {
 public:
  explicit SessionManagerEffectHandler(std::shared_ptr<const session::SessionManager> sessions)
      : sessions_(std::move(sessions)) {}

  // Gives every message an id and prices the usage first (`usage::enrich`),
  // so `effects` is left as it was stored. A tool request's mark goes in the
  // transaction of the appends and bookings around it.
  base::Result<void> apply_effects(const session::Session& session, std::vector<NuvexEffect>& effects,
                                   agent_engine::Emitter& emitter) override;

  // The same, where `held` (in order) are marks an earlier call held back:
  // they are written first, in the transaction of this call's first
  // writes. Marks that no append or booking of this call follows are held
  // back in turn, into `held`; any other effect writes the held ones first.
  // When a write fails the marks not yet written are dropped. `release`, when
  // given, is written last in the transaction of the call's closing appends
  // and bookings, if the call ends with some; whether it was is `released`.
  base::Result<void> apply_effects(const session::Session& session, std::vector<NuvexEffect>& effects,
                                   agent_engine::Emitter& emitter, std::vector<session::ToolRequestMetaWrite>& held,
                                   const session::TurnLeaseChange* release = nullptr, bool* released = nullptr);

 private:
  base::Result<void> apply(const session::Session& session, std::vector<NuvexEffect>& effects,
                           agent_engine::Emitter& emitter, std::vector<session::ToolRequestMetaWrite>* held,
                           const session::TurnLeaseChange* release, bool* released);

  std::shared_ptr<const session::SessionManager> sessions_;
};

// The session store as the driver of one run needs it: loader and effect
// handler in one. Loads answer from a write-through copy (`SessionCopy`) of
// the row the run starts from, which every stored effect is applied to.
//
// A tool request's mark with nothing else to write (the approval of a call
// about to run) is held back until the next write of the run, the call's
// response, and stored in its transaction: one commit fewer per tool call.
// The copy shows the held marks as if stored, so the next step sees them;
// `finish` stores what is still held when the run ends (before the turn can
// wait for the user). Past `kHoldMarksUpTo` messages marks are stored at
// once, in a commit that does not wait for the disk
// (`CommitWait::with_next_write`): the response's commit, which does, makes
// it durable with it. What a crash in between leaves stored is the request
// without its mark, which the approval pass decides afresh; nothing runs on a
// mark that was not made.
//
// With the turn's lease, an answer of a model call that asks for no tool
// ends the turn unless something else follows (`nothing_follows`: no steer
// waits, no stop hook is set), so its write gives the lease back, as the
// classic loop's last write does: the turn's end costs no commit of its own.
// Should a later step write after all, the lease is taken again first.
// One store serves one run, on the driver's thread.
class SessionManagerStore final : public agent_engine::SessionLoader<session::Session>,
                                  public agent_engine::EffectHandler<session::Session, NuvexEffect> {
 public:
  static constexpr std::size_t kHoldMarksUpTo = 64;

  // Without `seed` the first load reads the store.
  explicit SessionManagerStore(std::shared_ptr<const session::SessionManager> sessions,
                               std::optional<session::Session> seed = std::nullopt,
                               std::shared_ptr<session::TurnLease> lease = nullptr,
                               std::function<bool()> nothing_follows = nullptr)
      : sessions_(sessions),
        handler_(sessions),
        copy_(sessions, std::move(seed)),
        lease_(std::move(lease)),
        nothing_follows_(std::move(nothing_follows)) {}

  // The session with its messages, the held marks in place.
  base::Result<session::Session> load(std::string_view session_id) override;
  base::Result<void> apply_effects(const session::Session& session, std::vector<NuvexEffect>& effects,
                                   agent_engine::Emitter& emitter) override;
  base::Result<void> finish(std::string_view session_id) override;

  // The marks held back, in order.
  const std::vector<session::ToolRequestMetaWrite>& held_marks() const { return held_; }

 private:
  base::Result<void> store_held(std::string_view session_id, session::CommitWait wait);
  // Takes the lease again when the turn's end gave it back early.
  base::Result<void> retake_lease();

  std::shared_ptr<const session::SessionManager> sessions_;
  SessionManagerEffectHandler handler_;
  SessionCopy copy_;
  std::vector<session::ToolRequestMetaWrite> held_;
  std::shared_ptr<session::TurnLease> lease_;
  std::function<bool()> nothing_follows_;
  bool lease_given_back_ = false;
};

// The compacted-conversation save, in one immediate transaction: each
// message not yet stored is inserted; a stored one keeps its row and only
// takes the message's `agentVisible` (metadata stored as NULL or unreadable
// counts as the default); rows the list does not name stay. Every message
// must have an id.
base::Result<void> save_compacted_conversation(session::SessionStorage& storage, std::string_view session_id,
                                               const std::vector<conversation::Message>& messages);

}  // namespace nuvex::turn::machine
