#pragma once

// How a turn reaches its consumer: the turn's body runs on the task pool and
// hands its items through a channel of one, so it is never more than one
// event ahead of whoever reads them.
//
// Threading: the body owns everything it works on; the consumer only pulls.
// Dropping the stream cancels `TurnSink::dropped()`; the body's next send
// (or its next look at that token) throws `TurnAbandoned`, which unwinds it
// without storing anything further, and the drop waits for that.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_engine/events.hpp"
#include "base/cancellation.hpp"
#include "base/stream.hpp"

namespace nuvex::turn {

// Thrown inside a turn's body once its consumer is gone.
struct TurnAbandoned {};

using TurnItem = base::Result<agent_engine::AgentEvent>;

class TurnSink {
 public:
  TurnSink(base::Sender<TurnItem> tx, base::CancellationToken dropped)
      : tx_(std::move(tx)), dropped_(std::move(dropped)) {}

  // Blocks while the consumer has not taken the previous item.
  void emit(TurnItem item);
  void message(conversation::Message message) { emit(agent_engine::MessageEvent{std::move(message)}); }
  void error(base::Error error) { emit(std::unexpected(std::move(error))); }

  const base::CancellationToken& dropped() const { return dropped_; }
  void check_dropped() const {
    if (dropped_.is_cancelled()) throw TurnAbandoned{};
  }

 private:
  base::Sender<TurnItem> tx_;
  base::CancellationToken dropped_;
};

// Runs `body` on the task pool with the task-local session id set; the
// stream ends when `body` returns. `held` lives until the stream yields its
// end or an error item, or is dropped.
agent_engine::AgentEventStream run_turn_on_pool(std::optional<std::string> session_id,
                                                std::function<void(TurnSink&)> body,
                                                std::shared_ptr<void> held = nullptr);

// `inner` keeping `held` alive until it yields its end or an error item, or
// is dropped.
agent_engine::AgentEventStream holding(agent_engine::AgentEventStream inner, std::shared_ptr<void> held);

}  // namespace nuvex::turn
