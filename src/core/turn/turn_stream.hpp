#pragma once

// How a turn reaches its consumer: the turn's body runs on the task pool and
// hands its items through a channel of one, so it is never more than one
// event ahead of whoever reads them.
//
// Threading: the body owns everything it works on; the consumer only pulls.
// Dropping the stream cancels `TurnSink::dropped()`; the body's next send
// fails (and `gone()` turns true), and the body then returns at once
// without storing anything further; the drop waits for that.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/stream.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn {

using TurnItem = base::Result<turn_types::AgentEvent>;

class TurnSink {
 public:
  TurnSink(base::Sender<TurnItem> tx, base::CancellationToken dropped)
      : tx_(std::move(tx)), dropped_(std::move(dropped)) {}

  // Blocks while the consumer has not taken the previous item. False: the
  // consumer is gone, and the body must return without doing more.
  [[nodiscard]] bool emit(TurnItem item);
  [[nodiscard]] bool message(conversation::Message message) {
    return emit(turn_types::MessageEvent{std::move(message)});
  }
  // The stream's last item: the body returns after it whether or not it was
  // taken.
  void error(base::Error error) { (void)emit(std::unexpected(std::move(error))); }

  const base::CancellationToken& dropped() const { return dropped_; }
  // The consumer is gone: checked before a write, so that an abandoned
  // turn stores nothing more.
  bool gone() const { return dropped_.is_cancelled(); }

 private:
  base::Sender<TurnItem> tx_;
  base::CancellationToken dropped_;
};

// Runs `body` on the task pool with the task-local session id set; the
// stream ends when `body` returns. `held` lives until the stream yields its
// end or an error item, or is dropped.
turn_types::AgentEventStream run_turn_on_pool(std::optional<std::string> session_id,
                                              std::function<void(TurnSink&)> body,
                                              std::shared_ptr<void> held = nullptr);

// `inner` keeping `held` alive until it yields its end or an error item, or
// is dropped.
turn_types::AgentEventStream holding(turn_types::AgentEventStream inner, std::shared_ptr<void> held);

}  // namespace nuvex::turn
