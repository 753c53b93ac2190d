#pragma once

// A channel of JSON messages to a live session's peer. The live session
// actor is its one user: it sends, closes, and polls for what arrived while
// it waits on commands as well, so a receive it gives up on loses nothing.

#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::providers::live {

// A message, nothing once the peer closed the channel, or an error.
using LiveReceived = base::Result<std::optional<base::Json>>;

class LiveTransport {
 public:
  virtual ~LiveTransport() = default;
  // Past `deadline` the error carries base::Elapsed.
  virtual base::Result<void> send(const base::Json& message, base::Deadline deadline) = 0;
  // Nothing when no message (nor the end) has arrived yet.
  virtual std::optional<LiveReceived> try_receive() = 0;
  // Notified whenever `try_receive` may have something new.
  virtual void attach(std::shared_ptr<base::ChannelSignal> signal) = 0;
  virtual base::Result<void> close(base::Deadline deadline) = 0;
};

}  // namespace nuvex::providers::live
