#pragma once

// What a running tool's server says while it works (progress, log lines,
// the developer shell's streamed output, platform events) as a
// `tool_call_update` of that call, so the client can show it under the call.
// The update carries only "in_progress" and, at the top of its `_meta`, the
// notification as {"toolNotification": {"type", "params"}}.

#include <optional>
#include <string>
#include <string_view>

#include "acp_sdk/types/tool_call.hpp"
#include "base/json.hpp"
#include "mcp_sdk/notification.hpp"

namespace nuvex::acp {

// The notification's kind as the client sees it: "progress", "message",
// "live_output" or "platform_event", with its params; none for any other
// notification.
struct ToolNotification {
  std::string type;
  base::Json params;
  bool operator==(const ToolNotification&) const = default;
};
base::Json to_json(const ToolNotification& notification);

std::optional<ToolNotification> classify_tool_notification(mcp::ServerNotification notification);

// None when the notification is of no kind the client is shown. A
// notification that carries a tool's update of its own call
// (`tool_calls::CarriedUpdate`) comes back as that update, under
// `tool_call_id`.
std::optional<acp_sdk::ToolCallUpdate> tool_notification_update(std::string tool_call_id,
                                                                mcp::ServerNotification notification);

}  // namespace nuvex::acp
