#include "core/turn/reply_parts/stream_chunks.hpp"
#include "core/turn/reply_parts/stream_timing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nuvex::turn::reply_parts {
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

TEST(FillStreamTimingTest, FillsOnlyWhatTheProviderLeftOut) {
  using namespace std::chrono_literals;
  const auto start = StreamClock::now() - 50ms;
  // 20.9 ms truncate to 20.
  const auto first = start + 20ms + 900us;

  conversation::ProviderUsage fresh("m", {});
  fill_stream_timing(fresh, start, first);
  ASSERT_TRUE(fresh.stats);
  EXPECT_EQ(fresh.stats->time_to_first_token_ms, 20u);
  EXPECT_GE(fresh.stats->generation_duration_ms.value_or(0), 50u);

  conversation::ProviderUsage no_content("m", {});
  fill_stream_timing(no_content, start, std::nullopt);
  ASSERT_TRUE(no_content.stats);
  EXPECT_EQ(no_content.stats->time_to_first_token_ms, std::nullopt);
  EXPECT_TRUE(no_content.stats->generation_duration_ms);

  conversation::ProviderUsage reported("m", {});
  reported.stats = conversation::ProviderStats{.time_to_first_token_ms = 7, .generation_duration_ms = std::nullopt};
  fill_stream_timing(reported, start, first);
  EXPECT_EQ(reported.stats->time_to_first_token_ms, 7u);
  EXPECT_GE(reported.stats->generation_duration_ms.value_or(0), 50u);

  reported.stats->generation_duration_ms = 3;
  fill_stream_timing(reported, start, first);
  EXPECT_EQ(reported.stats->generation_duration_ms, 3u);
}

}  // namespace
}  // namespace nuvex::turn::reply_parts
