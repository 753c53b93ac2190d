#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/expected.hpp"

namespace nuvex::base {

// What a producer behind `Stream::from_producer` writes to.
template <class T>
class Sink {
 public:
  Sink(Sender<T> tx, CancellationToken token) : tx_(std::move(tx)), token_(std::move(token)) {}

  // Blocks while the stream's buffer is full. False once the stream has been
  // dropped: the producer should stop.
  bool send(T value) { return tx_.send(std::move(value), token_).has_value(); }

  // Cancelled when the stream is dropped, so a producer blocked elsewhere (a
  // network read, a child process) can be woken too.
  const CancellationToken& token() const { return token_; }

 private:
  Sender<T> tx_;
  CancellationToken token_;
};

// A pull stream: `while (auto item = s.next(token)) ...`. Move-only.
template <class T>
class Stream {
 public:
  // Pulls one item given the caller's token; nothing means the end, or that
  // the token was cancelled.
  using Pull = std::move_only_function<std::optional<T>(const CancellationToken&)>;

  explicit Stream(Pull pull) : pull_(std::move(pull)) {}

  static Stream from_vector(std::vector<T> items) {
    return Stream([items = std::move(items), i = std::size_t{0}](const CancellationToken& token) mutable {
      if (token.is_cancelled() || i == items.size()) return std::optional<T>();
      return std::optional<T>(std::move(items[i++]));
    });
  }

  // Runs `produce(Sink<T>&)` on a thread of its own, buffering up to
  // `buffer` items ahead of the consumer. The stream ends when `produce`
  // returns. Dropping the stream cancels the sink's token and fails its sends;
  // the thread is detached, so a producer that ignores both only delays its
  // own exit, never the consumer's.
  template <class Produce>
  static Stream from_producer(Produce produce, std::size_t buffer = 4) {
    auto [tx, rx] = channel<T>(buffer);
    CancellationToken stop;
    std::thread([produce = std::move(produce), sink = Sink<T>(std::move(tx), stop)]() mutable {
      produce(sink);
    }).detach();
    return Stream([rx = std::move(rx), guard = CancelOnDrop(stop)](const CancellationToken& token) mutable {
      auto item = rx.recv(token);
      return item ? std::optional<T>(std::move(*item)) : std::optional<T>();
    });
  }

  // The receiver's items until its channel is closed and drained. `owner`,
  // when given, lives as long as the stream (whatever keeps the channel fed
  // or registered). The stream can be read without blocking.
  static Stream from_receiver(Receiver<T> rx, std::shared_ptr<void> owner = nullptr) {
    auto shared = std::make_shared<Receiver<T>>(std::move(rx));
    Stream stream([shared, owner = std::move(owner)](const CancellationToken& token) {
      auto item = shared->recv(token);
      return item ? std::optional<T>(std::move(*item)) : std::optional<T>();
    });
    stream.ready_ = Ready{
        [shared] { return shared->try_recv(); },
        [shared](std::shared_ptr<ChannelSignal> signal) { shared->attach(std::move(signal)); },
    };
    return stream;
  }

  // Items of both receivers as they arrive, taking from the two in turn when
  // both have some, so neither can starve the other. Ends when both channels
  // are closed and drained. Waits on a signal both channels notify, never by
  // polling. The stream can be read without blocking.
  static Stream merge_alternating(Receiver<T> a, Receiver<T> b) {
    struct Merge {
      std::array<Receiver<T>, 2> sides;
      std::array<bool, 2> ended{false, false};
      std::size_t turn = 0;  // the side tried first
      std::shared_ptr<ChannelSignal> signal = std::make_shared<ChannelSignal>();

      // One pass over both sides, without waiting.
      Expected<T, TryError> take() {
        for (std::size_t i = 0; i < 2; ++i) {
          const std::size_t side = (turn + i) % 2;
          if (ended[side]) continue;
          auto item = sides[side].try_recv();
          if (item) {
            turn = 1 - side;
            return item;
          }
          if (item.error() == TryError::Closed) ended[side] = true;
        }
        return std::unexpected(ended[0] && ended[1] ? TryError::Closed : TryError::Empty);
      }
    };
    auto m = std::make_shared<Merge>(Merge{{std::move(a), std::move(b)}});
    for (auto& side : m->sides) side.attach(m->signal);
    Stream stream([m](const CancellationToken& token) -> std::optional<T> {
      for (;;) {
        if (token.is_cancelled()) return std::nullopt;
        // Read before trying, so anything pushed after a failed try moves it.
        const std::uint64_t seen = m->signal->sequence();
        auto item = m->take();
        if (item) return std::move(*item);
        if (item.error() == TryError::Closed) return std::nullopt;
        if (!m->signal->wait_changed(seen, token)) return std::nullopt;
      }
    });
    stream.ready_ = Ready{
        [m] { return m->take(); },
        [m](std::shared_ptr<ChannelSignal> signal) {
          m->signal = signal;
          for (auto& side : m->sides) side.attach(signal);
        },
    };
    return stream;
  }

  // The next item, or nothing at the end. Nothing also comes back, at once,
  // when `token` is cancelled (the caller tells the two apart by its token);
  // the stream is then not finished and a later call continues it.
  std::optional<T> next(const CancellationToken& token = {}) {
    if (!pull_) return std::nullopt;
    return pull_(token);
  }

  // Whether the stream is read straight from channels (`from_receiver`,
  // `merge_alternating`), so that `take_ready` and `notify` work: a consumer
  // can then wait on it together with channels of its own, with no thread
  // copying items in between.
  bool can_take_ready() const { return ready_.has_value(); }

  // An item the stream holds already, without waiting: Empty when there is
  // none yet, Closed at the end. A stream that cannot be read this way gives
  // Empty.
  Expected<T, TryError> take_ready() {
    if (!ready_) return std::unexpected(TryError::Empty);
    return ready_->take();
  }

  // From now on `signal` is notified whenever an item arrives or the stream
  // ends. Only for streams that `can_take_ready`; a no-op for others.
  void notify(std::shared_ptr<ChannelSignal> signal) {
    if (ready_) ready_->attach(std::move(signal));
  }

 private:
  // The non-blocking side of a channel-backed stream; it shares its state
  // with `pull_`.
  struct Ready {
    std::move_only_function<Expected<T, TryError>()> take;
    std::move_only_function<void(std::shared_ptr<ChannelSignal>)> attach;
  };

  Pull pull_;
  std::optional<Ready> ready_;
};

}  // namespace nuvex::base
