#pragma once

// What every tool call carries into an extension client, and what a tool call
// hands back to the dispatcher.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/stream.hpp"
#include "mcp_sdk/notification.hpp"
#include "mcp_sdk/types.hpp"
#include "core/agents/turn_facts.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::agents {

namespace extension_manager {
struct ExtensionLease;
}

// Where a platform extension posts the server-style notifications of one
// call. The channel closes when the last emitter is gone.
using ToolCallNotificationEmitter = base::Sender<mcp::ServerNotification>;

// Notifications posted through an emitter hold up to this many unread.
inline constexpr std::size_t kToolCallNotificationCapacity = 32;

struct ToolCallContext {
  std::string session_id;
  std::optional<std::filesystem::path> working_dir{};
  std::optional<std::string> tool_call_request_id{};
  std::optional<std::string> container{};
  std::optional<ToolCallNotificationEmitter> notification_emitter{};
  std::shared_ptr<extension_manager::ExtensionLease> extension_lease{};
  // The call is made for an MCP app through the lease's app-client entry.
  bool from_app_client = false;
  // The calling turn runs foreground subagents as a step of its own (the
  // state machine does), so a delegating tool hands its subagent over.
  bool foreground_subagents = false;
  // What the calling turn knows of the session; null for a call made outside
  // a turn, whose tool reads what it needs itself.
  std::shared_ptr<const TurnFacts> turn{};

  ToolCallContext with_container(std::optional<std::string> c) && {
    container = std::move(c);
    return std::move(*this);
  }
  ToolCallContext with_extension_lease(std::shared_ptr<extension_manager::ExtensionLease> lease) && {
    extension_lease = std::move(lease);
    return std::move(*this);
  }
  ToolCallContext with_notification_emitter(ToolCallNotificationEmitter emitter) && {
    notification_emitter = std::move(emitter);
    return std::move(*this);
  }
  // The working directory as text when it is present and valid UTF-8.
  std::optional<std::string> working_dir_str() const;
};

using ToolCallOutcome = base::Expected<mcp::CallToolResult, mcp::ErrorData>;

// The pending result of one tool call; moved, never shared. `result` sends
// nothing until it is run, and is run once.
struct ToolCallResult {
  std::move_only_function<ToolCallOutcome()> result;
  std::optional<base::Stream<mcp::ServerNotification>> notification_stream{};
  std::optional<base::Stream<conversation::Message>> message_stream{};

  // A result known already; no streams.
  static ToolCallResult ready(ToolCallOutcome outcome);
};

}  // namespace nuvex::agents
