#pragma once

// What a turn of the agent yields to whoever drives it (terminal, headless
// run, ACP client, scheduler, gateway, subagent runner), whichever engine
// runs the turn.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mcp_sdk/notification.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/retry_wait.hpp"

namespace nuvex::turn_types {

// A whole message, or while the model streams one chunk of it (chunks of one
// answer share its id).
struct MessageEvent {
  conversation::Message message;
  bool operator==(const MessageEvent&) const = default;
};

// The usage of one provider reply.
struct UsageUpdate {
  conversation::ProviderUsage usage;
  bool operator==(const UsageUpdate&) const = default;
};

// A model call's usage, attached to the assistant message it produced.
struct MessageUsageEvent {
  std::optional<std::string> message_id;
  conversation::MessageUsage usage;
  bool operator==(const MessageUsageEvent&) const = default;
};

// A notification of the running call of tool request `request_id`.
struct ExtensionNotification {
  std::string request_id;
  mcp::ServerNotification notification;
  bool operator==(const ExtensionNotification&) const = default;
};

// The whole new message list; consumers replace their copy with it.
struct ConversationReplaced {
  conversation::Conversation conversation;
  bool operator==(const ConversationReplaced&) const = default;
};

// A model call of the turn waits before trying again, long enough to be
// taken for a hang (`provider_types::kNoticeableRetryWait`); one per wait.
// Nothing is stored: front ends show it while it holds.
struct RetryWaitEvent {
  provider_types::RetryWait wait;
  bool operator==(const RetryWaitEvent&) const = default;
};

using AgentEvent = std::variant<MessageEvent, UsageUpdate, MessageUsageEvent, ExtensionNotification,
                                ConversationReplaced, RetryWaitEvent>;

// A turn's events; an error item ends the stream.
using AgentEventStream = base::Stream<base::Result<AgentEvent>>;

// Runs `body` with every noticeable retry wait of the model calls it makes
// on this thread handed to `emit` as a RetryWaitEvent.
template <class Emit, class F>
decltype(auto) with_retry_wait_events(Emit emit, F&& body) {
  return provider_types::with_retry_wait_listener(
      [emit = std::move(emit)](const provider_types::RetryWait& wait) mutable { emit(RetryWaitEvent{wait}); },
      std::forward<F>(body));
}

// The stream with a generated id on every message event that has none; the
// other items pass unchanged.
AgentEventStream with_message_ids(AgentEventStream inner);

}  // namespace nuvex::turn_types
