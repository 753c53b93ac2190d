#pragma once

// One live session: a thread of its own (the actor) owns the transport,
// sends every command in turn, decodes every incoming message, publishes the
// events to any number of listeners and records once how the session ended.
// The handle talks to it through a bounded command queue and one-shot reply
// slots.
//
// A protocol P provides `Command`, `Event`, `encode(const Command&) ->
// Result<Json>`, `decode(const Json&) -> Result<Event>`, `close_command()`
// and `is_closed_event(const Event&)`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/broadcast.hpp"
#include "base/channel.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/oneshot.hpp"
#include "base/watch.hpp"
#include "providers/live/live_transport.hpp"

namespace nuvex::providers::live {

enum class LiveSessionEndReason : std::uint8_t {
  Closed,
  CloseTimedOut,
  TransportClosed,
  TransportFailed,
  ProtocolFailed,
  DecodeFailed,
};

std::string_view end_reason_name(LiveSessionEndReason reason);

// The text of the error that ended a session, shared by all who read it.
using SharedError = std::shared_ptr<const base::Error>;

struct LiveSessionOutcome {
  LiveSessionEndReason reason = LiveSessionEndReason::Closed;
  SharedError error;
};

// The last item a session publishes.
struct LiveSessionEnded {
  LiveSessionEndReason reason = LiveSessionEndReason::Closed;
  SharedError error;
};

template <class Event>
using LiveSessionEvent = std::variant<Event, LiveSessionEnded>;

inline constexpr std::size_t kLiveCommandQueue = 256;
inline constexpr std::size_t kLiveEventBroadcast = 256;
// What the messages of the events a listener has not taken may weigh
// (about their size as received): 256 events near the message cap would
// be gigabytes. Past it the listener lags.
inline constexpr std::size_t kLiveEventBroadcastBytes = std::size_t{64} << 20;
inline constexpr std::chrono::seconds kLiveCloseAcknowledgement{12};
inline constexpr std::chrono::seconds kLiveTransportLimit{5};

// What `close` and `wait_for_end` return for an ended session: its error,
// else "live session ended (<reason>)" unless it ended Closed.
base::Result<void> outcome_result(const LiveSessionOutcome& outcome);

namespace detail {

// About the bytes a message takes: its strings, its keys and a little per
// value.
inline std::size_t message_weight(const base::Json& message) {
  std::size_t weight = 0;
  std::vector<const base::Json*> pending{&message};
  while (!pending.empty()) {
    const base::Json* value = pending.back();
    pending.pop_back();
    weight += 16;
    if (value->is_string()) {
      weight += value->get_ref<const std::string&>().size();
    } else if (value->is_object()) {
      for (const auto& [key, member] : value->items()) {
        weight += key.size();
        pending.push_back(&member);
      }
    } else if (value->is_array()) {
      for (const auto& member : *value) pending.push_back(&member);
    }
  }
  return weight;
}

template <class Command>
struct ActorSend {
  Command command;
  base::OneshotSender<base::Result<void>> reply;
};
struct ActorClose {
  base::OneshotSender<base::Result<void>> reply;
};
template <class Command>
using ActorCommand = std::variant<ActorSend<Command>, ActorClose>;

using OutcomeCell = std::optional<LiveSessionOutcome>;

inline SharedError share(const std::optional<base::Error>& error) {
  if (!error) return nullptr;
  return std::make_shared<const base::Error>(error->message());
}

inline base::Error send_error(base::Error error) {
  if (error.find<base::Elapsed>()) return base::Error("live transport send timed out");
  return error;
}

template <class P>
class Actor {
 public:
  using Command = typename P::Command;
  using Event = typename P::Event;

  Actor(std::shared_ptr<const P> protocol, std::shared_ptr<LiveTransport> transport,
        base::Receiver<ActorCommand<Command>> commands, base::BroadcastSender<LiveSessionEvent<Event>> events,
        base::WatchSender<OutcomeCell> outcome)
      : protocol_(std::move(protocol)),
        transport_(std::move(transport)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        outcome_(std::move(outcome)) {}

  void run() {
    auto signal = std::make_shared<base::ChannelSignal>();
    commands_.attach(signal);
    transport_->attach(signal);
    std::minstd_rand random(std::random_device{}());
    while (!ended_) {
      const auto seen = signal->sequence();
      const bool commands_first = (random() & 1) != 0;
      bool handled = commands_first ? (poll_commands() || poll_receive()) : (poll_receive() || poll_commands());
      if (ended_ || handled) continue;
      if (closing_ && base::Clock::now() >= close_deadline_) {
        end(LiveSessionEndReason::CloseTimedOut, base::Error("live session close acknowledgement timed out"));
        break;
      }
      (void)signal->wait_changed(seen, {}, closing_ ? base::Deadline(close_deadline_) : base::Deadline{});
    }
  }

 private:
  bool poll_commands() {
    auto next = commands_.try_recv();
    if (!next) {
      if (next.error() == base::TryError::Empty) return false;
      end(LiveSessionEndReason::Closed, std::nullopt);
      return true;
    }
    if (auto* send = std::get_if<ActorSend<Command>>(&*next)) {
      handle_send(std::move(*send));
    } else {
      handle_close(std::move(std::get<ActorClose>(*next)));
    }
    return true;
  }

  void handle_send(ActorSend<Command> send) {
    if (closing_) {
      send.reply.send(base::fail("live session is closing"));
      return;
    }
    auto encoded = protocol_->encode(send.command);
    if (!encoded) {
      send.reply.send(std::unexpected(std::move(encoded).error()));
      return;
    }
    auto sent = transport_->send(*encoded, base::deadline_after(kLiveTransportLimit));
    if (!sent) {
      base::Error error = send_error(std::move(sent).error());
      send.reply.send(std::unexpected(error));
      end(LiveSessionEndReason::TransportFailed, std::move(error));
      return;
    }
    send.reply.send({});
  }

  void handle_close(ActorClose close) {
    waiters_.push_back(std::move(close.reply));
    if (closing_) return;
    closing_ = true;
    auto encoded = protocol_->encode(protocol_->close_command());
    if (!encoded) return end(LiveSessionEndReason::ProtocolFailed, std::move(encoded).error());
    auto sent = transport_->send(*encoded, base::deadline_after(kLiveTransportLimit));
    if (!sent) return end(LiveSessionEndReason::TransportFailed, send_error(std::move(sent).error()));
    close_deadline_ = base::Clock::now() + kLiveCloseAcknowledgement;
  }

  bool poll_receive() {
    auto received = transport_->try_receive();
    if (!received) return false;
    if (!*received) {
      end(LiveSessionEndReason::TransportFailed, std::move(*received).error());
      return true;
    }
    if (!**received) {
      end(LiveSessionEndReason::TransportClosed, std::nullopt);
      return true;
    }
    auto decoded = protocol_->decode(***received);
    if (!decoded) {
      end(LiveSessionEndReason::DecodeFailed, std::move(decoded).error());
      return true;
    }
    const bool closed = protocol_->is_closed_event(*decoded);
    events_.publish(LiveSessionEvent<Event>(std::in_place_index<0>, std::move(*decoded)),
                    message_weight(***received));
    if (closed) end(LiveSessionEndReason::Closed, std::nullopt);
    return true;
  }

  void end(LiveSessionEndReason reason, std::optional<base::Error> error) {
    ended_ = true;
    auto closed = transport_->close(base::deadline_after(kLiveTransportLimit));
    if (!closed && !error) {
      error = closed.error().find<base::Elapsed>() ? base::Error("live transport close timed out")
                                                   : std::move(closed).error();
    }
    outcome_.send(LiveSessionOutcome{reason, share(error)});
    events_.publish(LiveSessionEvent<Event>(std::in_place_index<1>, LiveSessionEnded{reason, share(error)}));
    const base::Result<void> result = outcome_result(LiveSessionOutcome{reason, share(error)});
    for (auto& waiter : waiters_) waiter.send(result);
    waiters_.clear();
  }

  std::shared_ptr<const P> protocol_;
  std::shared_ptr<LiveTransport> transport_;
  base::Receiver<ActorCommand<Command>> commands_;
  base::BroadcastSender<LiveSessionEvent<Event>> events_;
  base::WatchSender<OutcomeCell> outcome_;
  bool closing_ = false;
  bool ended_ = false;
  base::Clock::time_point close_deadline_{};
  std::vector<base::OneshotSender<base::Result<void>>> waiters_;
};

}  // namespace detail

// The handle of one live session. Dropping the last handle ends the session
// (reason Closed, no close command sent) and closes the transport.
template <class P>
class LiveSession {
 public:
  using Command = typename P::Command;
  using Event = typename P::Event;

  // Starts the actor on a thread of its own; cannot fail.
  static LiveSession connect(std::shared_ptr<const P> protocol, std::shared_ptr<LiveTransport> transport) {
    auto [commands_tx, commands_rx] = base::channel<detail::ActorCommand<Command>>(kLiveCommandQueue);
    base::BroadcastSender<LiveSessionEvent<Event>> events(kLiveEventBroadcast, kLiveEventBroadcastBytes);
    auto [outcome_tx, outcome_rx] = base::watch<detail::OutcomeCell>(std::nullopt);
    auto receiver = events.subscribe();
    auto actor = std::make_unique<detail::Actor<P>>(std::move(protocol), std::move(transport), std::move(commands_rx),
                                                    events, std::move(outcome_tx));
    std::thread([actor = std::move(actor)] { actor->run(); }).detach();
    return LiveSession(std::move(commands_tx), std::move(events), std::move(outcome_rx), std::move(receiver));
  }

  LiveSession(LiveSession&&) noexcept = default;

  base::Result<void> send(Command command) {
    if (auto outcome = outcome_.borrow())
      return base::fail(fmt::format("live session ended ({})", end_reason_name(outcome->reason)));
    auto [reply_tx, reply_rx] = base::oneshot<base::Result<void>>();
    auto queued = commands_.send(detail::ActorSend<Command>{std::move(command), std::move(reply_tx)});
    if (!queued) return base::fail("live session ended");
    auto reply = reply_rx.recv();
    if (!reply) return base::fail("live session ended");
    return std::move(*reply);
  }

  base::Result<void> close() {
    if (auto outcome = outcome_.borrow()) return outcome_result(*outcome);
    auto [reply_tx, reply_rx] = base::oneshot<base::Result<void>>();
    if (!commands_.send(detail::ActorClose{std::move(reply_tx)})) return wait_for_end();
    auto reply = reply_rx.recv();
    if (!reply) return wait_for_end();
    return std::move(*reply);
  }

  base::Result<void> wait_for_end() {
    for (;;) {
      if (auto outcome = outcome_.borrow()) return outcome_result(*outcome);
      if (!outcome_.changed()) {
        if (auto outcome = outcome_.borrow()) return outcome_result(*outcome);
        return base::fail("live session ended without an outcome");
      }
    }
  }

  // The next event of the session; Lagged when some were lost.
  base::Expected<base::Broadcasted<LiveSessionEvent<Event>>, base::WaitError> next_event(
      const base::CancellationToken& token = {}, base::Deadline deadline = {}) {
    return events_rx_.recv(token, deadline);
  }

  std::optional<LiveSessionOutcome> outcome() const { return outcome_.borrow(); }

 private:
  LiveSession(base::Sender<detail::ActorCommand<Command>> commands,
              base::BroadcastSender<LiveSessionEvent<Event>> events, base::WatchReceiver<detail::OutcomeCell> outcome,
              base::BroadcastReceiver<LiveSessionEvent<Event>> receiver)
      : commands_(std::move(commands)),
        events_(std::move(events)),
        outcome_(std::move(outcome)),
        events_rx_(std::move(receiver)) {}

  base::Sender<detail::ActorCommand<Command>> commands_;
  base::BroadcastSender<LiveSessionEvent<Event>> events_;
  base::WatchReceiver<detail::OutcomeCell> outcome_;
  base::BroadcastReceiver<LiveSessionEvent<Event>> events_rx_;
};

}  // namespace nuvex::providers::live
