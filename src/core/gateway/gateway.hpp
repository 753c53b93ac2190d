#pragma once

// A messaging gateway: what every chat platform implements, and the records
// that cross between a gateway, the message handler that serves it and the
// gateway manager. The manager makes one gateway per configured type, checks
// it with `validate_config`, runs `start` on a thread of its own and stops it
// through the cancellation token; the handler answers through `send_message`.
//
// Threading: one gateway is shared by its receive loop, the handler's
// message tasks and the manager, and is called from all of them at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::gateway {

// The conversation partner as the handler keys it. Equality and hashing go by
// `platform` and `user_id` only, whatever the display names.
struct PlatformUser {
  std::string platform;  // the gateway type, "telegram"
  std::string user_id;   // for Telegram the chat's id in decimal
  std::optional<std::string> display_name;

  bool operator==(const PlatformUser& other) const {
    return platform == other.platform && user_id == other.user_id;
  }
};

struct PlatformUserHash {
  std::size_t operator()(const PlatformUser& user) const noexcept;
};

// One file carried with a message; the handler writes it to JSON as
// "name", "mime" and "data".
struct Attachment {
  std::string name;  // "voice.ogg"
  std::string mime;  // "audio/ogg"
  std::string data;  // the file's bytes
};

struct IncomingMessage {
  PlatformUser user;
  std::string text;  // possibly empty
  std::vector<Attachment> attachments;
  std::optional<std::string> message_id;  // the platform's id in decimal
};

// What the handler asks a gateway to deliver: a reply text, or a sign that a
// reply is being prepared.
struct OutgoingText {
  std::string text;
};
struct OutgoingTyping {};
using OutgoingMessage = std::variant<OutgoingText, OutgoingTyping>;

struct GatewayConfig {
  std::string gateway_type;     // "telegram"; the key of the running set and the saved entries
  base::Json platform_config;   // passed whole to the gateway and its handler
  std::uint64_t max_sessions = 0;  // carried and saved, never applied as a limit
};

// What a receive loop hands each chat message to. The gateway handler is the
// one the program has; the loop only needs these two things of it, so the
// platform layer stays below the handler (which sends through the gateway).
// Copies of the handler share its state, so one shared sink serves every
// message task.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // The configuration the gateway was started with (the loop reads its
  // platform configuration to pick its mode).
  virtual const GatewayConfig& config() const = 0;
  virtual base::Result<void> handle_message(IncomingMessage message) = 0;
};

// Said by a sink from inside `handle_message` once the message has its place
// in its user's order: queued behind that user's running work, or about to
// run long work (a relayed turn) on this thread. The receive loop may then
// hand over the user's next message, an answer to an approval that turn asks
// for among them, and stop counting this call against its bounded workers,
// without waiting for the call to return. Nothing happens outside a loop
// that listens (see PlacedListener).
void message_placed();

// Set by a receive loop for the extent of one `handle_message` call on this
// thread: `on_placed` runs at most once, on this thread, at the sink's
// `message_placed()`.
class PlacedListener {
 public:
  explicit PlacedListener(std::function<void()> on_placed);
  PlacedListener(const PlacedListener&) = delete;
  PlacedListener& operator=(const PlacedListener&) = delete;
  ~PlacedListener();

 private:
  std::function<void()> on_placed_;
  std::function<void()>* previous_;
};

// The allow-list of a platform configuration, in order: the elements of
// its "allowed_user_ids" array that are strings, as they are, or
// non-negative integers, as decimal text; everything else is skipped. None
// when the key is absent, not an array, or nothing was taken.
std::optional<std::vector<std::string>> allowed_user_ids_from_platform_config(const base::Json& platform_config);

class Gateway {
 public:
  virtual ~Gateway() = default;

  virtual std::string gateway_type() const = 0;
  // Runs the receive loop until `cancel` fires (success) or the loop fails.
  // Blocks; the manager calls it on a thread of its own.
  virtual base::Result<void> start(std::shared_ptr<MessageSink> handler, base::CancellationToken cancel) = 0;
  virtual base::Result<void> send_message(const PlatformUser& user, const OutgoingMessage& message) = 0;
  virtual base::Result<void> validate_config() = 0;
  // Shown with the gateway's status.
  virtual std::map<std::string, std::string> info() const = 0;
};

}  // namespace nuvex::gateway
