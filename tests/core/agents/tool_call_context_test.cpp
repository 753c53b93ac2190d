#include "core/agents/tool_call_context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace nuvex::agents {
namespace {

TEST(ToolCallContextTest, WorkingDirStrNeedsAPresentUtf8Path) {
  const struct {
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"/home/ada/Projekte/Überblick", "/home/ada/Projekte/Überblick"},
      {std::filesystem::path("/tmp/\xff\xfe"), std::nullopt},
  };
  for (const auto& c : cases) {
    ToolCallContext context{.session_id = "s", .working_dir = c.dir};
    EXPECT_EQ(context.working_dir_str(), c.expected) << (c.dir ? c.dir->native() : "none");
  }
}

// A copy shares the lease and the emitter's channel: the channel stays open
// while any copy lives and closes when the last emitter goes.
TEST(ToolCallContextTest, CopiesShareTheLeaseAndTheNotificationChannel) {
  auto [emitter, notifications] = base::channel<mcp::ServerNotification>(kToolCallNotificationCapacity);
  auto lease_owner = std::make_shared<int>(0);
  // The lease type is opaque here; only the shared ownership matters.
  std::shared_ptr<extension_manager::ExtensionLease> lease(lease_owner, nullptr);

  std::optional<ToolCallContext> original = ToolCallContext{.session_id = "s", .tool_call_request_id = "call-1"}
                                                .with_extension_lease(lease)
                                                .with_notification_emitter(std::move(emitter));
  std::optional<ToolCallContext> copy = *original;
  EXPECT_EQ(copy->tool_call_request_id, "call-1");
  EXPECT_EQ(lease_owner.use_count(), 4);  // owner, lease, original, copy

  original.reset();
  EXPECT_EQ(notifications.try_recv().error(), base::TryError::Empty);
  ASSERT_TRUE(copy->notification_emitter->try_send({"notifications/progress", nullptr}));

  copy.reset();
  auto queued = notifications.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->method, "notifications/progress");
  EXPECT_EQ(notifications.try_recv().error(), base::TryError::Closed);
}

TEST(ToolCallResultTest, ReadyYieldsTheOutcomeWithoutStreams) {
  mcp::CallToolResult done;
  done.content.push_back(mcp::TextContent{"done", std::nullopt, std::nullopt});
  done.is_error = false;
  mcp::ErrorData refused;
  refused.code = -32602;
  refused.message = "bad arguments";
  const ToolCallOutcome outcomes[] = {done, std::unexpected(refused)};
  for (const auto& outcome : outcomes) {
    auto result = ToolCallResult::ready(outcome);
    EXPECT_FALSE(result.notification_stream);
    EXPECT_FALSE(result.message_stream);
    EXPECT_EQ(result.result(), outcome);
  }
}

}  // namespace
}  // namespace nuvex::agents
