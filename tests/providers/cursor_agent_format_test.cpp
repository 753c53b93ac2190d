#include "providers/cursor_agent_format.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace nuvex::providers::cursor_agent {
namespace {

using conversation::Message;
using conversation::NuvexMode;

TEST(CursorTranscript, WritesTheWholeConversation) {
  EXPECT_EQ(messages_to_cursor_agent_format("", {}), "\n\nAssistant: ");
  EXPECT_EQ(messages_to_cursor_agent_format("S", {Message::user().with_text("hello")}),
            "S\n\nHuman: hello\n\nAssistant: ");

  mcp::CallToolRequestParams call;
  call.name = "shell";
  call.arguments = base::Json::parse(R"({"cmd":"ls"})");
  mcp::CallToolRequestParams bare;
  bare.name = "now";
  mcp::CallToolResult result;
  result.content = {mcp::TextContent{"a", {}, {}}, mcp::ImageContent{"AA", "image/png", {}, {}},
                    mcp::TextContent{"b", {}, {}}};
  const std::vector<Message> messages = {
      Message::assistant()
          .with_tool_request("t1", call)
          .with_tool_request("t2", bare)
          .with_tool_request("t3", std::unexpected(mcp::ErrorData{-1, "bad", {}})),
      Message::user()
          .with_tool_response("t1", result)
          .with_tool_response("t2", std::unexpected(mcp::ErrorData{-1, "failed", {}}))
          .with_image("AA", "image/png"),
  };
  EXPECT_EQ(messages_to_cursor_agent_format("# Extensions\nx\n# Rules\nbe kind", messages),
            "\n# Rules\nbe kind\n\n"
            "Assistant: Tool Use: shell with args: Some({\"cmd\":\"ls\"})\nTool Use: now with args: None\n\n"
            "Human: Tool Result: a\nb\n\n"
            "Assistant: ");
}

TEST(CursorReply, TheFirstResultLineDecides) {
  struct Case {
    std::vector<std::string> lines;
    std::string text;
  };
  const std::string no_result = R"({"type":"result","is_error":false})";
  for (const auto& c : std::vector<Case>{
           {{"noise", R"({"type":"result","result":"first"})", R"({"type":"result","result":"second"})"}, "first"},
           {{R"({"type":"result","result":"","is_error":true})"}, "Error: cursor-agent returned an error response"},
           {{R"({"type":"result","result":"","is_error":false})"},
            "cursor-agent completed successfully but returned no content"},
           {{R"({"type":"result","result":7})"}, "cursor-agent completed successfully but returned no content"},
           {{no_result}, "Raw cursor-agent response: " + no_result},
           {{R"({"type":"status"})", "plain"}, "{\"type\":\"status\"}\nplain"},
           {{}, ""},
       }) {
    EXPECT_EQ(reply_text(c.lines), c.text);
  }
}

TEST(CursorModelListing, KeepsNamesInOrderWithAutoFirst) {
  struct Case {
    std::string output;
    std::vector<std::string> models;
  };
  for (const auto& c : std::vector<Case>{
           {"Available models:\ngpt-5 (OpenAI flagship)\nsonnet-4, fast\nsonnet-4\n", {"auto", "gpt-5", "sonnet-4"}},
           {"composer-2\r\nauto - let the agent pick\n", {"composer-2", "auto"}},
           {"\x1b[1mgrok-4\x1b[0m\n\x1b[32m\n", {"auto", "grok-4"}},
           {"- gpt-5\nTip: use --model\nuser@host\n\xc3\xa9t\xc3\xa9\nvendor/model:v1_2\n",
            {"auto", "vendor/model:v1_2"}},
           {"No models available\n  \n", {}},
           {"", {}},
       }) {
    EXPECT_EQ(parse_cursor_agent_models_output(c.output), c.models) << c.output;
  }
}

TEST(CursorArgs, ForceOnlyInAuto) {
  EXPECT_EQ(build_args("auto", NuvexMode::Auto),
            (std::vector<std::string>{"--model", "auto", "--print", "--output-format", "json", "--force"}));
  for (auto mode : {NuvexMode::Approve, NuvexMode::SmartApprove, NuvexMode::Chat})
    EXPECT_EQ(build_args("composer-2", mode),
              (std::vector<std::string>{"--model", "composer-2", "--print", "--output-format", "json"}));
}

}  // namespace
}  // namespace nuvex::providers::cursor_agent
