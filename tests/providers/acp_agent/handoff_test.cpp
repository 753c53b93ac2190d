#include "providers/acp_agent/handoff.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "context_management/format.hpp"

namespace nuvex::providers::acp_agent {
namespace {

using conversation::Message;

const token_counter::TokenCounter& counter() {
  static const auto made = token_counter::create_token_counter();
  return *made;
}

std::size_t cost(const Message& m) {
  return counter().count_tokens(context_management::format::format_message_for_compacting(m)) + 1;
}

std::size_t reserve() {
  return counter().count_tokens(kHandoffHeader) + counter().count_tokens(kHandoffClosing) + 16;
}

Message tool_call(std::string_view id) {
  mcp::CallToolRequestParams params;
  params.name = "shell";
  return Message::assistant().with_tool_request(std::string(id), conversation::ToolCall(std::move(params)));
}

Message tool_result(std::string_view id, std::string_view output) {
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{.text = std::string(output), .meta = std::nullopt, .annotations = std::nullopt});
  return Message::user().with_tool_response(std::string(id), conversation::ToolResult(std::move(result)));
}

TEST(HandoffMemoTest, NothingFitsNoMemo) {
  const std::vector<Message> history{Message::user().with_text("hello")};
  EXPECT_FALSE(build_handoff_context_memo(history, reserve(), counter()));
  EXPECT_FALSE(build_handoff_context_memo({}, 100000, counter()));
}

TEST(HandoffMemoTest, NewestMessagesFirstWithTheCountOfTheOmitted) {
  std::vector<Message> history;
  for (int i = 0; i < 10; ++i) history.push_back(Message::user().with_text(fmt::format("message number {}", i)));
  std::size_t budget = reserve();
  for (int i = 6; i < 10; ++i) budget += cost(history[static_cast<std::size_t>(i)]);
  auto memo = build_handoff_context_memo(history, budget, counter());
  ASSERT_TRUE(memo);
  EXPECT_EQ(*memo, std::string(kHandoffHeader) +
                       "[6 earlier messages omitted]\n[user]: message number 6\n[user]: message number 7\n"
                       "[user]: message number 8\n[user]: message number 9" +
                       std::string(kHandoffClosing));
  // Hidden and turn-context messages neither show nor count as omitted.
  auto hidden = Message::user().with_text("secret");
  hidden.metadata.agent_visible = false;
  auto context = Message::user().with_text("context");
  context.metadata.turn_context = true;
  auto memo2 = build_handoff_context_memo({hidden, context, history[9]}, 100000, counter());
  ASSERT_TRUE(memo2);
  EXPECT_EQ(*memo2, std::string(kHandoffHeader) + "[user]: message number 9" + std::string(kHandoffClosing));
}

TEST(HandoffMemoTest, OlderToolOutputIsRedactedAndACallStaysWithItsResult) {
  std::vector<Message> history;
  for (int i = 0; i < 6; ++i) {
    history.push_back(tool_call(fmt::format("c{}", i)));
    history.push_back(tool_result(fmt::format("c{}", i), fmt::format("output {}", i)));
  }
  auto memo = build_handoff_context_memo(history, 100000, counter());
  ASSERT_TRUE(memo);
  EXPECT_EQ(memo->find("output 0"), std::string::npos);
  EXPECT_NE(memo->find("tool_response: [older output omitted from handoff]"), std::string::npos);
  for (int i = 1; i < 6; ++i) EXPECT_NE(memo->find(fmt::format("output {}", i)), std::string::npos) << i;

  // A request answered three messages later makes one unit of four: a
  // budget for the last three alone places none of them.
  const std::vector<Message> unit{Message::user().with_text("old"), tool_call("x"), Message::user().with_text("a"),
                                  Message::assistant().with_text("b"), tool_result("x", "done")};
  std::size_t three = reserve();
  for (std::size_t i = 2; i < 5; ++i) three += cost(unit[i]);
  EXPECT_FALSE(build_handoff_context_memo(unit, three, counter()));
}

TEST(HandoffMemoTest, AnOverLongLineIsCutInTheMiddleOnCharacterBoundaries) {
  std::string text = "BEGIN ";
  while (text.size() < 10000) text += "é mot ";
  text += " END";
  auto memo = build_handoff_context_memo({Message::user().with_text(text)}, reserve() + 400, counter());
  ASSERT_TRUE(memo);
  EXPECT_NE(memo->find("BEGIN"), std::string::npos);
  EXPECT_NE(memo->find("END"), std::string::npos);
  EXPECT_NE(memo->find("\n[... truncated ...]\n"), std::string::npos);
  EXPECT_TRUE(base::is_valid_utf8(*memo));
  EXPECT_LT(memo->size(), text.size());
}

}  // namespace
}  // namespace nuvex::providers::acp_agent
