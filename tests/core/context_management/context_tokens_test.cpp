#include "core/context_management/context_tokens.hpp"

#include <gtest/gtest.h>

#include "token_counter/token_counter.hpp"

namespace nuvex::context_management {
namespace {

using conversation::Message;

mcp::CallToolRequestParams shell_call(std::string command) {
  mcp::CallToolRequestParams params;
  params.name = "shell";
  params.arguments = base::Json{{"command", std::move(command)}};
  return params;
}

conversation::ToolResult text_result(std::string text) {
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  return result;
}

TEST(CountContextTokens, SumsEachVisibleMessageWithItsOwnFraming) {
  auto counter = token_counter::create_token_counter().value();
  auto c = [&](std::string_view text) { return static_cast<std::int32_t>(counter.count_tokens(text)); };
  conversation::MessageMetadata agent_hidden;
  agent_hidden.agent_visible = false;

  EXPECT_EQ(count_context_tokens({}).value(), 0);
  std::vector<Message> one_empty{Message::user()};
  EXPECT_EQ(count_context_tokens(one_empty).value(), 7);
  std::vector<Message> mixed{Message::user().with_text("What is in this folder?"),
                             Message::assistant().with_text("old answer").with_metadata(agent_hidden),
                             Message::assistant().with_text("Three files.")};
  EXPECT_EQ(count_context_tokens(mixed).value(), c("What is in this folder?") + 7 + c("Three files.") + 7);
}

// The bound lets a caller skip the count, so it must never fall below it:
// text where tokens are long (repeats, words), short (multi-byte
// characters, digits) or special markers, tool calls and their results.
TEST(ContextTokensUpperBound, NeverBelowTheCount) {
  conversation::MessageMetadata agent_hidden;
  agent_hidden.agent_visible = false;
  const std::vector<std::vector<Message>> cases{
      {},
      {Message::user()},
      {Message::user().with_text(std::string(3000, ' '))},
      {Message::user().with_text("What is in this folder? Three files, all of them small.")},
      {Message::user().with_text("日本語のテキスト、絵文字 🦀🦀🦀 und Umlaute äöü")},
      {Message::user().with_text("<|endoftext|><|endoftext|>1234567890")},
      {Message::assistant().with_tool_request("c1", shell_call("ls -la")),
       Message::user().with_tool_response("c1", text_result("a.txt\nb.txt"))},
      {Message::assistant().with_text(std::string(5000, 'x')).with_metadata(agent_hidden),
       Message::assistant().with_text("x")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_GE(context_tokens_upper_bound(cases[i]), static_cast<std::size_t>(count_context_tokens(cases[i]).value()))
        << "case " << i;
}

}  // namespace
}  // namespace nuvex::context_management
