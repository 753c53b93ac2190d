#pragma once

// The session as the state machine's steps load it.
//
// `SessionManagerLoader` reads the store at every load. `SessionCopy` is the
// write-through copy a turn's run loads from instead: seeded with the row the
// turn read when it started (with its conversation), and told of every
// effect once the store has it, so that each step still sees what the
// earlier ones stored without a read of the store per step. It holds what a
// read would give: the messages as their rows read back, the usage counters
// as the bookings leave them, the flags and marks set in place and the
// recipe. Where the copy cannot tell what the store made of an effect (a
// replaced or compacted conversation, a message that would not read back,
// an id that several stored messages share) it goes stale, and the next load
// reads the store.
//
// Threading: one copy serves one run, on the driver's thread.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "agent_engine/operation.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/machine/nuvex_effect.hpp"

namespace nuvex::turn::machine {

class SessionManagerLoader final : public agent_engine::SessionLoader<session::Session> {
 public:
  explicit SessionManagerLoader(std::shared_ptr<const session::SessionManager> sessions)
      : sessions_(std::move(sessions)) {}

  // The session with its messages; the store's error unchanged.
  base::Result<session::Session> load(std::string_view session_id) override;

 private:
  std::shared_ptr<const session::SessionManager> sessions_;
};

class SessionCopy {
 public:
  // Without a seed (or one without its conversation) the first load reads
  // the store.
  explicit SessionCopy(std::shared_ptr<const session::SessionManager> sessions,
                       std::optional<session::Session> seed = std::nullopt);

  // The session of `session_id` as stored: the copy, its conversation shared
  // with it, or the store's row read now (which the copy then holds, with
  // the marks `held` back from the store merged in as `mark` merges them). A
  // copy of another session is never given out.
  base::Result<session::Session> load(std::string_view session_id, std::span<session::ToolRequestMetaWrite> held = {});

  // After the store took `effects` (as the handler wrote them: ids given,
  // usage priced), in order; `stepped` is the session the step ran on,
  // against which the usage was booked.
  void stored(const session::Session& stepped, std::span<const NuvexEffect> effects);
  // A tool request's mark, as `SessionManager::update_tool_request_meta`
  // merges it into the stored rows; names the message it went to in
  // `mark.message_id` (left unset when no message holds the request).
  void mark(session::ToolRequestMetaWrite& mark);
  // The next load reads the store.
  void forget() { copy_.reset(); }

  // The messages the copy holds; 0 while it holds none.
  std::size_t size() const;

 private:
  void stored(const session::Session& stepped, const NuvexEffect& effect);
  void book(const session::Session& stepped, const conversation::ProviderUsage& usage);

  std::shared_ptr<const session::SessionManager> sessions_;
  std::optional<session::Session> copy_;
};

}  // namespace nuvex::turn::machine
