#include "acp/tool_notifications.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/tools/developer/shell_output_notification.hpp"

namespace nuvex::acp {
namespace {

using base::Json;

const Json kShellOutput{
    {"sequence", 1}, {"chunks", Json::array({{{"stream", "stdout"}, {"output", "hi\n"}}})}, {"truncated", false}};

TEST(ToolNotificationUpdate, ShownKindsBecomeAnInProgressUpdateWithTheNotificationInMeta) {
  struct Case {
    const char* name;
    mcp::ServerNotification notification;
    std::optional<Json> shown;  // the "toolNotification" value; none: nothing sent
  };
  const Json progress{{"progressToken", 7}, {"progress", 1}, {"total", 3}, {"message", "step"}};
  const Json log{{"level", "info"}, {"logger", "srv"}, {"data", "line"}};
  const Case cases[] = {
      {"progress", {"notifications/progress", progress}, Json{{"type", "progress"}, {"params", progress}}},
      {"log message", {"notifications/message", log}, Json{{"type", "message"}, {"params", log}}},
      {"platform event",
       {"platform_event", Json{{"x", 1}}},
       Json{{"type", "platform_event"}, {"params", Json{{"x", 1}}}}},
      {"platform event, no params", {"platform_event", nullptr}, Json{{"type", "platform_event"}, {"params", nullptr}}},
      {"platform event, other case", {"Platform_event", nullptr}, std::nullopt},
      {"other custom method", {"vendor/thing", Json::object()}, std::nullopt},
      {"resource updated", {"notifications/resources/updated", Json{{"uri", "file:///a"}}}, std::nullopt},
      {"tool list changed", {"notifications/tools/list_changed", nullptr}, std::nullopt},
      {"cancelled", {"notifications/cancelled", Json{{"requestId", 1}}}, std::nullopt},
      {"shell output, malformed",
       {std::string(tools::developer::kShellOutputMethod), Json{{"sequence", "one"}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = tool_notification_update("c1", c.notification);
    ASSERT_EQ(update.has_value(), c.shown.has_value());
    if (!update) continue;
    EXPECT_EQ(base::to_json_value(*update),
              (Json{{"toolCallId", "c1"}, {"status", "in_progress"}, {"_meta", {{"toolNotification", *c.shown}}}}));
  }
}

TEST(ToolNotificationUpdate, StreamedShellOutputIsWrittenBackInItsOwnForm) {
  mcp::ServerNotification n{std::string(tools::developer::kShellOutputMethod), kShellOutput};
  auto parsed = tools::developer::parse_shell_output_notification(n);
  ASSERT_TRUE(parsed) << "the fixture must be a valid shell-output notification";
  auto update = tool_notification_update("c2", n);
  ASSERT_TRUE(update);
  EXPECT_EQ((*update->meta)["toolNotification"],
            (Json{{"type", "live_output"}, {"params", tools::developer::to_json(*parsed)}}));
  // Two notifications are two updates; nothing is gathered between them.
  auto again = tool_notification_update("c2", n);
  EXPECT_EQ(again, update);
}

}  // namespace
}  // namespace nuvex::acp
