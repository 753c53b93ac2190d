#pragma once

// The sink of one turn's events. Every operation, the inference runner and
// the effect handler send through it; the turn's event stream owns the
// receiving end.
//
// Threading: copies are further sending ends with the same token and may be
// used from any thread; the stream ends only after the last copy is gone.

#include <cstddef>
#include <optional>
#include <utility>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "turn_types/events.hpp"

namespace nuvex::agent_engine {

// How many events may wait for the consumer before an emitter blocks.
inline constexpr std::size_t kTurnEventCapacity = 32;

class Emitter {
 public:
  Emitter(base::Sender<turn_types::AgentEvent> tx, base::CancellationToken token)
      : tx_(std::move(tx)), token_(std::move(token)) {}

  // Blocks while the channel is full. When the receiving end is gone the
  // event is dropped and the call returns as usual: storing goes on even
  // though nobody watches.
  void emit(turn_types::AgentEvent event) const;

  // Gives the message an id when it has none, sends a copy and returns the
  // message: the event and the returned message carry the same id.
  conversation::Message message(conversation::Message message) const;

  // The turn's cancellation token (a clone of the state machine's).
  const base::CancellationToken& token() const { return token_; }
  bool is_cancelled() const { return token_.is_cancelled(); }
  // Blocks until the token fires.
  void cancelled() const { token_.wait(); }

 private:
  base::Sender<turn_types::AgentEvent> tx_;
  base::CancellationToken token_;
};

// A fresh bounded channel and the emitter feeding it. Whoever drives a turn
// on its own thread (a test) needs a consumer or room for every event: the
// emitter blocks once the channel is full.
struct EventChannel {
  Emitter emitter;
  base::Receiver<turn_types::AgentEvent> receiver;
};
EventChannel make_event_channel(base::CancellationToken token, std::size_t capacity = kTurnEventCapacity);

}  // namespace nuvex::agent_engine
