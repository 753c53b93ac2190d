#include "core/agents/reply_parts/stream_chunks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::agents::reply_parts {
namespace {

using conversation::Message;
using conversation::SystemNotificationType;

conversation::ToolCall call() {
  mcp::CallToolRequestParams params;
  params.name = "dev__shell";
  return params;
}

TEST(StreamChunksTest, TimingContentAndMergeableChunks) {
  const struct {
    const char* name;
    Message message;
    bool timing;
    bool mergeable;
  } cases[] = {
      {"empty assistant message", Message::assistant(), false, false},
      {"notification only", Message::assistant().with_system_notification(SystemNotificationType::InlineMessage, "n"),
       false, false},
      {"notification and text",
       Message::assistant().with_system_notification(SystemNotificationType::ThinkingMessage, "n").with_text("t"), true,
       false},
      {"text and thinking", Message::assistant().with_thinking("th", "sig").with_text("t"), true, true},
      {"redacted thinking", Message::assistant().with_redacted_thinking("r"), true, true},
      {"tool request", Message::assistant().with_tool_request("c1", call()), true, false},
      {"text and a tool request", Message::assistant().with_text("t").with_tool_request("c1", call()), true, false},
      {"user text", Message::user().with_text("t"), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_has_timing_content(c.message), c.timing) << c.name;
    EXPECT_EQ(is_mergeable_assistant_chunk(c.message), c.mergeable) << c.name;
  }
}

}  // namespace
}  // namespace nuvex::agents::reply_parts
