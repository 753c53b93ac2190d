#pragma once

// The desktop host's outbox: what the host wants delivered to its user's
// Telegram chat waits at the host's local broker. The relay pulls the outbox
// every half second, delivers each item (a text as messages, an artifact as a
// document) and acknowledges it with whether delivery worked; an item is
// never retried here, the broker decides what to do with a failure.
//
// Threading: the relay runs on a thread of its own beside the gateway's
// receive loop and shares the gateway with it; items go one after another.

#include <cstdint>
#include <memory>
#include <string>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::gateway::telegram {
class TelegramGateway;
}

namespace nuvex::gateway {

// Artifacts over this size are refused (Telegram takes bot uploads up to it).
inline constexpr std::int64_t kArtifactLimit = 20 * 1024 * 1024;

struct OutboxBroker {
  std::string url;    // http://127.0.0.1:<port>/
  std::string token;  // sent as a bearer token, never shown
};

// Runs until the broker fails (transport, "Vodever outbox unavailable", an
// unreadable pull answer) or `cancel` fires ("request cancelled"); returns
// that error.
base::Result<void> run_outbox_relay(const OutboxBroker& broker, std::shared_ptr<telegram::TelegramGateway> gateway,
                                    std::int64_t chat_id, const base::CancellationToken& cancel);

// Delivers one outbox item to the chat: "text" items as messages, anything
// else as a document read from its "path" and checked against its "size"
// and "sha256" ("Artifact changed before delivery" when the file is not the
// one offered).
base::Result<void> deliver_outbox_item(telegram::TelegramGateway& gateway, const base::Json& item,
                                       std::int64_t chat_id, const base::CancellationToken& cancel);

// Sends one artifact item as a Telegram document.
base::Result<void> deliver_vodever(const telegram::TelegramGateway& gateway, const base::Json& item,
                                   std::int64_t chat_id, const base::CancellationToken& cancel);

// Polling and a webhook exclude each other, and the webhook belongs to
// whoever set it: fails with "Telegram polling unavailable: an existing
// webhook must be disconnected by its owner" unless the bot has none.
base::Result<void> assert_no_webhook(const telegram::TelegramGateway& gateway);

}  // namespace nuvex::gateway
