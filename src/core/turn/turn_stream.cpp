#include "core/turn/turn_stream.hpp"

#include <chrono>

#include "base/task_pool.hpp"
#include "core/otel/span/span.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/interactive_login.hpp"

namespace nuvex::turn {

namespace {

// A full channel mostly frees within microseconds: the consumer is already
// awake on its way to the item. Waiting for that awake saves the body going
// to sleep and being woken, which costs more than the wait itself.
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(50);

}  // namespace

bool TurnSink::emit(TurnItem item) { return tx_.send(std::move(item), dropped_, {}, kSpinBeforeSleeping).has_value(); }

turn_types::AgentEventStream run_turn_on_pool(std::optional<std::string> session_id,
                                              std::function<void(TurnSink&)> body, std::shared_ptr<void> held) {
  auto [tx, rx] = base::channel<TurnItem>(1);
  base::CancellationToken dropped;
  auto done = base::spawn([body = std::move(body), sink = TurnSink(std::move(tx), dropped), id = std::move(session_id),
                           parent = otel::span::capture(),
                           interactive = providers::INTERACTIVE_LOGIN.current()]() mutable {
    const otel::span::Scope span_scope(parent);
    const base::TaskLocal<bool>::Scope login_scope(providers::INTERACTIVE_LOGIN, interactive);
    // A long wait of a model call reaches the consumer like any other event.
    turn_types::with_retry_wait_events([&sink](turn_types::AgentEvent event) { (void)sink.emit(std::move(event)); },
                                       [&] { session_context::with_session_id(id, [&] { body(sink); }); });
  });
  // Dropping the stream stops the body at its next wait and waits for it to
  // unwind, so no part of an abandoned turn outlives its stream (or the
  // objects the caller tears down after it).
  struct Running {
    base::CancellationToken dropped;
    base::JoinHandle<void> done;
    Running(base::CancellationToken d, base::JoinHandle<void> j) : dropped(std::move(d)), done(std::move(j)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
      dropped.cancel();
      done.join();
    }
  };
  auto running = std::make_shared<Running>(dropped, std::move(done));
  auto stream = turn_types::AgentEventStream(
      [rx = std::move(rx), running = std::move(running)](const base::CancellationToken& token) mutable {
        auto item = rx.recv(token);
        return item ? std::optional<TurnItem>(std::move(*item)) : std::nullopt;
      });
  return holding(std::move(stream), std::move(held));
}

turn_types::AgentEventStream holding(turn_types::AgentEventStream inner, std::shared_ptr<void> held) {
  if (!held) return inner;
  return turn_types::AgentEventStream([inner = std::move(inner), held = std::move(held)](
                                          const base::CancellationToken& token) mutable -> std::optional<TurnItem> {
    auto item = inner.next(token);
    // A cancelled pull is no end: the stream may be pulled again.
    if ((!item && !token.is_cancelled()) || (item && !item->has_value())) held.reset();
    return item;
  });
}

}  // namespace nuvex::turn
