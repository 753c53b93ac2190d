#include "core/toolshim/sanitize.hpp"

#include <gtest/gtest.h>

#include "base/regex.hpp"

namespace nuvex::toolshim {
namespace {

using base::Json;
using conversation::Message;
using conversation::MessageContentBlock;

std::vector<std::string> texts(const Message& m) {
  std::vector<std::string> out;
  for (const auto& block : m.content)
    if (const auto* t = block.as<mcp::TextContent>()) out.push_back(t->text);
  return out;
}

Message answer_with(std::initializer_list<std::string_view> parts) {
  Message m = Message::assistant().with_id("msg_1");
  m.created = 1700000000;
  m.metadata.user_visible = false;
  for (auto part : parts) m.content.push_back(MessageContentBlock::text(std::string(part)));
  return m;
}

TEST(StripTokenizedToolMarkup, RemovesSectionsAndSpacesOutStrayMarkers) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  Before <|tool_calls_section_begin|>calls<|tool_calls_section_end|> between "
       "<|tool_calls_section_begin|>x<|tool_calls_section_end|>after ",
       "Before  between after"},
      {"Text <|tool_calls_section_begin|><|tool_call_begin|>shell", "Text"},
      {"<|tool_call_begin|>shell<|tool_call_argument_begin|>{}<|tool_call_argument_end|><|tool_call_end|>", "shell {}"},
      {"no markup", "no markup"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_tokenized_tool_markup(text), expected) << text;
}

TEST(Sanitizers, TreatTextBlocksAndDropBlankOnes) {
  const Message answer = answer_with({"Let me check.<|tool_calls_section_begin|>x<|tool_calls_section_end|>",
                                      "<|tool_calls_section_begin|>only<|tool_calls_section_end|>",
                                      R"(Using tool: shell {"name": "shell", "arguments": {}})", "  "});
  const Message tokenized = sanitize_message_after_tokenized_parse(answer);
  EXPECT_EQ(texts(tokenized),
            (std::vector<std::string>{"Let me check.", R"(Using tool: shell {"name": "shell", "arguments": {}})"}));
  EXPECT_EQ(tokenized.id, answer.id);
  EXPECT_EQ(tokenized.created, answer.created);
  EXPECT_EQ(tokenized.metadata, answer.metadata);

  const Message json = sanitize_message_after_json_tool_parse(answer);
  EXPECT_EQ(texts(json),
            (std::vector<std::string>{"Let me check.<|tool_calls_section_begin|>x<|tool_calls_section_end|>",
                                      "<|tool_calls_section_begin|>only<|tool_calls_section_end|>"}));

  const Message residual = sanitize_residual_markers(answer);
  EXPECT_EQ(texts(residual), (std::vector<std::string>{"Let me check."}));
}

TEST(Sanitizers, ResidualMarkersLeaveCleanMessagesUntouched) {
  const Message clean = answer_with({"Plain answer", "   ", R"(only "name" here)"});
  EXPECT_EQ(sanitize_residual_markers(clean), clean);

  const Message written_call = answer_with({"Done.", R"({"name": "shell", "arguments": {"command": "ls"}})"});
  EXPECT_EQ(texts(sanitize_residual_markers(written_call)), std::vector<std::string>{"Done."});
  // Mixed case still reads as a written call.
  EXPECT_EQ(texts(sanitize_residual_markers(answer_with({"USING TOOL: shell", "ok"}))), std::vector<std::string>{"ok"});
}

TEST(AppendToolCalls, AddsRequestsWithFreshIdsAndDropsNoop) {
  const Message answer = answer_with({"text"});
  std::vector<mcp::CallToolRequestParams> calls(3);
  calls[0].name = "noop";
  calls[0].arguments = Json::object();
  calls[1].name = "developer__shell";
  calls[1].arguments = Json{{"command", "ls"}};
  calls[2].name = "todo__write";
  calls[2].arguments = Json::object();
  const Message out = append_tool_calls_to_message(answer, calls);

  ASSERT_EQ(out.content.size(), 3u);
  EXPECT_EQ(out.content[0], answer.content[0]);
  const auto* first = out.content[1].as<conversation::ToolRequest>();
  const auto* second = out.content[2].as<conversation::ToolRequest>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->tool_call, conversation::ToolCall(calls[1]));
  EXPECT_EQ(second->tool_call, conversation::ToolCall(calls[2]));
  EXPECT_FALSE(first->metadata);
  const auto uuid = base::Regex::compile(R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  ASSERT_TRUE(uuid);
  EXPECT_TRUE(uuid->is_match(first->id)) << first->id;
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(out.id, answer.id);
  EXPECT_EQ(out.metadata, answer.metadata);
}

}  // namespace
}  // namespace nuvex::toolshim
