#pragma once

// The driver of one state-machine turn and the event stream that carries the
// turn's events to its caller.
//
// The driver loads the session before every step, so each step sees what the
// earlier ones stored (a loader may answer from a copy it keeps as stored);
// it keeps nothing between steps but the first loaded session (for
// telemetry) and the turn's usage total.
//
// Threading: the event stream runs the driver on a task-pool thread; the
// driver and the consumer meet only at the bounded channel of the turn's
// emitter (32 events), so an operation that emits faster than the caller
// reads waits in the emitter. Dropping the stream cancels the machine's token
// and waits for the driver to unwind.

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_engine/machine.hpp"
#include "agent_engine/operation.hpp"
#include "base/cancellation.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "turn_types/events.hpp"

namespace nuvex::agent_engine {

// What the driver records about a turn. The span API lives above this
// library, so whoever starts the turn supplies the recorder (it knows the
// span that is current there); without one nothing is recorded.
struct TurnStart {
  std::string agent_name;            // the session recipe's title, else "nuvex"
  std::optional<std::string> input;  // the kickoff's user-visible text, under content capture
};
struct TurnEnd {
  std::optional<std::string> output;  // the last shown assistant text, under content capture
  conversation::Usage usage;          // summed over the turn; absent counts stay absent
};
class TurnTelemetry {
 public:
  virtual ~TurnTelemetry() = default;
  // Whether message texts may be recorded; when false they are not built.
  virtual bool captures_message_content() const { return false; }
  virtual void turn_started(const TurnStart&) {}
  virtual void turn_ended(const TurnEnd&) {}
};

namespace session_detail {

// A session type whose traits can let go of its conversation.
template <class S>
concept ReleasesConversation = requires(S& s) {
  SessionTraits<S>::release_conversation(s);
};

template <class S>
TurnStart turn_start(const S& session, bool capture) {
  using Traits = SessionTraits<S>;
  TurnStart start;
  auto title = Traits::recipe_title(session);
  start.agent_name = title ? std::move(*title) : std::string("nuvex");
  const Conversation* conversation = Traits::conversation(session);
  if (capture && conversation) {
    if (auto kickoff = operation::kickoff_index(*conversation)) {
      auto text = conversation->messages()[*kickoff].user_visible_content().as_concat_text();
      if (!text.empty()) start.input = std::move(text);
    }
  }
  return start;
}

template <class S>
TurnEnd turn_end(const S& session, bool capture, const conversation::Usage& usage) {
  TurnEnd end;
  end.usage = usage;
  const Conversation* conversation = SessionTraits<S>::conversation(session);
  if (!capture || !conversation) return end;
  auto kickoff = operation::kickoff_index(*conversation);
  if (!kickoff) return end;
  const auto& messages = conversation->messages();
  for (std::size_t i = messages.size(); i > *kickoff; --i) {
    const Message& message = messages[i - 1];
    if (message.role != conversation::Role::Assistant) continue;
    auto text = message.user_visible_content().as_concat_text();
    if (text.empty()) continue;
    end.output = std::move(text);
    break;
  }
  return end;
}

}  // namespace session_detail

namespace session_detail {

// The turn of `run_session`. The session as stored after the turn is loaded
// only when `want_last` or a recorder needs it; the first load is made only
// for a recorder, since the first step loads the session anyway.
template <class S, class E>
base::Result<std::optional<S>> drive(StateMachine<S, E>& machine, SessionLoader<S>& loader,
                                     EffectHandler<S, E>& handler, std::string_view session_id, Emitter& emitter,
                                     TurnTelemetry* telemetry, bool want_last) {
  const bool capture = telemetry && telemetry->captures_message_content();
  if (telemetry) {
    auto first = NUVEX_TRY(loader.load(session_id));
    telemetry->turn_started(turn_start(first, capture));
  }
  conversation::Usage total;
  auto stepped = [&]() -> base::Result<void> {
    for (;;) {
      auto session = NUVEX_TRY(loader.load(session_id));
      auto answer = NUVEX_TRY(machine.step(session, emitter));
      if (!answer) return {};
      base::log::write("nuvex::state_machine", base::log::Level::Debug, "applied step", {{"step", answer->operation}});
      for (const auto& effect : answer->effects)
        if (const conversation::Usage* usage = EffectTraits<E>::usage_of(effect)) total += *usage;
      // The step is over, and the next one loads afresh: the copy of the
      // conversation goes before the effects are stored, so a store that
      // keeps the conversation shared with its loads can extend it in place.
      if constexpr (ReleasesConversation<S>) SessionTraits<S>::release_conversation(session);
      NUVEX_TRY(machine.apply(handler, session, *answer, emitter));
      if (answer->done) return {};
    }
  }();
  // Whatever the handler still holds is stored before the turn ends or
  // waits, whether the steps succeeded or not.
  auto finished = handler.finish(session_id);
  if (!stepped) {
    if (!finished)
      base::log::write("nuvex::state_machine", base::log::Level::Warn, "could not store the held effects",
                       {{"error", finished.error().message()}});
    return std::unexpected(std::move(stepped).error());
  }
  NUVEX_TRY(finished);
  if (!want_last && !telemetry) return std::optional<S>();
  auto last = NUVEX_TRY(loader.load(session_id));
  if (telemetry) telemetry->turn_ended(turn_end(last, capture, total));
  return std::optional<S>(std::move(last));
}

}  // namespace session_detail

// Drives one turn of the session `session_id`: step (each step loads the
// session first) and apply until no entry answers or an answer is done, then
// let the handler finish; returns the session as stored after the turn, or
// the first load, step, apply or finish error (an answer that failed to
// apply is dropped). The handler finishes also after an error.
template <class S, class E>
base::Result<S> run_session(StateMachine<S, E>& machine, SessionLoader<S>& loader, EffectHandler<S, E>& handler,
                            std::string_view session_id, Emitter& emitter, TurnTelemetry* telemetry = nullptr) {
  auto last = NUVEX_TRY((session_detail::drive<S, E>(machine, loader, handler, session_id, emitter, telemetry, true)));
  return std::move(*last);
}

// The same with one store serving as loader and effect handler.
template <class S, class E, class Store>
requires std::derived_from<Store, SessionLoader<S>> && std::derived_from<Store, EffectHandler<S, E>> base::Result<S>
run_session(StateMachine<S, E>& machine, Store& store, std::string_view session_id, Emitter& emitter,
            TurnTelemetry* telemetry = nullptr) {
  return run_session<S, E>(machine, static_cast<SessionLoader<S>&>(store), static_cast<EffectHandler<S, E>&>(store),
                           session_id, emitter, telemetry);
}

// Starts the driver for the session on the task pool, with the task-local
// session id set, and returns the turn's events. Every event the driver and
// its operations emitted comes out, also when the driver fails: the events
// still queued come first and the error is the last item (they describe
// effects that are already stored). The stream ends once the driver has
// returned and every emitter copy is gone.
//
// Dropping the stream while the driver still runs cancels the machine's
// token (and waits for the driver), so build the machine on a child of the
// turn's token; a stream dropped after its driver returned cancels nothing.
//
// Task-local values do not follow the driver to its thread (the session id
// is set there anew); `driver_scope`, when given, is called on the driver's
// thread before the first step, and what it returns is held until the
// driver returns: the caller installs there what its steps must read as
// the caller's thread does.
using DriverScope = std::function<std::shared_ptr<void>()>;

template <class S, class E, class Store>
requires std::derived_from<Store, SessionLoader<S>> && std::derived_from<Store, EffectHandler<S, E>>
    turn_types::AgentEventStream session_event_stream(std::shared_ptr<StateMachine<S, E>> machine,
                                                      std::shared_ptr<Store> store, std::string session_id,
                                                      std::shared_ptr<TurnTelemetry> telemetry = nullptr,
                                                      DriverScope driver_scope = nullptr) {
  auto [emitter, rx] = make_event_channel(machine->token());
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto done = base::spawn([machine, store = std::move(store), session_id, telemetry = std::move(telemetry), finished,
                           driver_scope = std::move(driver_scope),
                           emitter = std::optional<Emitter>(std::move(emitter))]() mutable -> base::Result<void> {
    auto outcome = session_context::with_session_id(session_id, [&]() -> base::Result<void> {
      const std::shared_ptr<void> scope = driver_scope ? driver_scope() : nullptr;
      // A long wait of a model call reaches the consumer like any other event.
      return turn_types::with_retry_wait_events(
          [&emitter](turn_types::AgentEvent event) { emitter->emit(std::move(event)); }, [&]() -> base::Result<void> {
            // The stream has no use for the session after the turn.
            NUVEX_TRY((session_detail::drive<S, E>(*machine, static_cast<SessionLoader<S>&>(*store),
                                                   static_cast<EffectHandler<S, E>&>(*store), session_id, *emitter,
                                                   telemetry.get(), false)));
            return {};
          });
    });
    finished->store(true);
    // The channel closes when the last sender goes; ours goes before the
    // outcome is handed over, so the consumer drains and then reads it.
    emitter.reset();
    return outcome;
  });

  struct Running {
    std::optional<base::Receiver<turn_types::AgentEvent>> rx;
    base::CancellationToken turn_token;
    std::shared_ptr<std::atomic<bool>> finished;
    std::optional<base::JoinHandle<base::Result<void>>> done;
    bool events_done = false;
    Running(base::Receiver<turn_types::AgentEvent> r, base::CancellationToken t, std::shared_ptr<std::atomic<bool>> f,
            base::JoinHandle<base::Result<void>> d)
        : rx(std::move(r)), turn_token(std::move(t)), finished(std::move(f)), done(std::move(d)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // Receiver first, so that a driver blocked in the emitter wakes; then
    // the token, so that it stops at its next check; then wait for it, so
    // no part of an abandoned turn outlives its stream.
    ~Running() {
      rx.reset();
      if (!finished->load()) turn_token.cancel();
      if (done) (void)done->join();
    }
  };
  auto running = std::make_shared<Running>(std::move(rx), machine->token(), std::move(finished), std::move(done));
  return turn_types::AgentEventStream([running = std::move(running)](const base::CancellationToken& token)
                                          -> std::optional<base::Result<turn_types::AgentEvent>> {
    auto& r = *running;
    if (!r.done) return std::nullopt;
    if (!r.events_done) {
      auto event = r.rx->recv(token);
      if (event) return base::Result<turn_types::AgentEvent>(std::move(*event));
      // A cancelled pull is no end: the stream may be pulled again.
      if (event.error() != base::WaitError::Closed) return std::nullopt;
      r.events_done = true;
    }
    auto outcome = r.done->join(token);
    if (!outcome) return std::nullopt;
    r.done.reset();
    if (!*outcome) return base::Result<turn_types::AgentEvent>(std::unexpected(std::move(*outcome).error()));
    return std::nullopt;
  });
}

}  // namespace nuvex::agent_engine
