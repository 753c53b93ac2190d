#include "acp/tool_notifications.hpp"

#include <utility>

#include "acp/tool_calls/carried_update.hpp"
#include "core/tools/developer/shell_output_notification.hpp"

namespace nuvex::acp {

namespace {

constexpr std::string_view kProgress = "notifications/progress";
constexpr std::string_view kLogMessage = "notifications/message";
constexpr std::string_view kPlatformEvent = "platform_event";

// Notifications the protocol defines; none of the others is shown.
bool is_protocol_notification(std::string_view method) { return method.starts_with("notifications/"); }

}  // namespace

base::Json to_json(const ToolNotification& notification) {
  return base::Json{{"type", notification.type}, {"params", notification.params}};
}

std::optional<ToolNotification> classify_tool_notification(mcp::ServerNotification notification) {
  if (notification.method == kProgress) return ToolNotification{"progress", std::move(notification.params)};
  if (notification.method == kLogMessage) return ToolNotification{"message", std::move(notification.params)};
  if (is_protocol_notification(notification.method)) return std::nullopt;
  if (auto output = tools::developer::parse_shell_output_notification(notification))
    return ToolNotification{"live_output", tools::developer::to_json(*output)};
  if (notification.method == kPlatformEvent) return ToolNotification{"platform_event", std::move(notification.params)};
  return std::nullopt;
}

std::optional<acp_sdk::ToolCallUpdate> tool_notification_update(std::string tool_call_id,
                                                                mcp::ServerNotification notification) {
  if (notification.method == tool_calls::kCarriedToolCallUpdate) {
    auto carried = tool_calls::carried_update_of(notification);
    if (!carried) return std::nullopt;
    carried->tool_call_id = std::move(tool_call_id);
    return carried;
  }
  auto kind = classify_tool_notification(std::move(notification));
  if (!kind) return std::nullopt;
  acp_sdk::ToolCallUpdate update;
  update.tool_call_id = std::move(tool_call_id);
  update.status = acp_sdk::ToolCallStatus::InProgress;
  update.meta = base::Json{{"toolNotification", to_json(*kind)}};
  return update;
}

}  // namespace nuvex::acp
