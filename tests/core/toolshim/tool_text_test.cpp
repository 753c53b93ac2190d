#include "core/toolshim/tool_text.hpp"

#include <gtest/gtest.h>

namespace nuvex::toolshim {
namespace {

using base::Json;
using conversation::Message;
using conversation::MessageContentBlock;

TEST(FormatToolInfo, WritesNameCompactSchemaAndDebugDescription) {
  std::vector<mcp::Tool> tools(2);
  tools[0].name = "developer__shell";
  tools[0].description = "Run \"cmd\"\tin\n'sh' \\ caf\u00e9\x01";
  tools[0].input_schema = Json::parse(R"({"type": "object", "properties": {"command": {"type": "string"}}})");
  tools[1].name = "todo";
  EXPECT_EQ(format_tool_info(tools),
            "Tool Name: developer__shell\n"
            "Schema: {\"type\":\"object\",\"properties\":{\"command\":{\"type\":\"string\"}}}\n"
            "Description: Some(\"Run \\\"cmd\\\"\\tin\\n'sh' \\\\ caf\u00e9\\u{1}\")\n"
            "\n"
            "Tool Name: todo\n"
            "Schema: {}\n"
            "Description: None\n"
            "\n");
  EXPECT_EQ(format_tool_info({}), "");
}

TEST(ConvertToolMessagesToText, WritesRequestsAndResultsAsText) {
  mcp::CallToolRequestParams call;
  call.name = "developer__shell";
  call.arguments = Json{{"command", "ls"}, {"opts", {{"all", true}}}};
  mcp::CallToolRequestParams bare;
  bare.name = "todo";
  Message request = Message::assistant().with_id("msg_a").with_text("Listing.");
  request = std::move(request).with_tool_request("t1", call).with_tool_request("t2", bare);
  request.content.push_back(conversation::ToolRequest{
      .id = "t3", .tool_call = std::unexpected(mcp::ErrorData{-32602, "bad", {}}), .metadata = {}, .meta = {}});

  mcp::CallToolResult result;
  result.content = {mcp::ImageContent{"AAAA", "image/png", {}, {}}, mcp::TextContent{"a.txt", {}, {}},
                    mcp::TextContent{"b.txt", {}, {}}};
  Message response = Message::user().with_tool_response("t1", result);
  response.metadata.user_visible = false;
  response = std::move(response).with_tool_response("t2", mcp::CallToolResult{});
  response =
      std::move(response).with_tool_response("t3", std::unexpected(mcp::ErrorData{-32603, "boom", Json{{"why", 1}}}));

  const std::vector<Message> in{request, response};
  const auto out = convert_tool_messages_to_text(in);
  ASSERT_EQ(out.size(), 2u);

  auto text_of = [](const MessageContentBlock& b) { return b.as<mcp::TextContent>()->text; };
  ASSERT_EQ(out[0].content.size(), 4u);
  EXPECT_EQ(text_of(out[0].content[0]), "Listing.");
  EXPECT_EQ(text_of(out[0].content[1]),
            "Using tool: developer__shell\n"
            "{\n"
            "  \"name\": \"developer__shell\",\n"
            "  \"arguments\": {\n"
            "  \"command\": \"ls\",\n"
            "  \"opts\": {\n"
            "    \"all\": true\n"
            "  }\n"
            "}\n"
            "}");
  EXPECT_EQ(text_of(out[0].content[2]), "Using tool: todo\n{\n  \"name\": \"todo\",\n  \"arguments\": null\n}");
  EXPECT_EQ(text_of(out[0].content[3]), "Tool request failed");
  EXPECT_EQ(out[0].role, request.role);
  EXPECT_EQ(out[0].created, request.created);
  EXPECT_EQ(out[0].id, std::nullopt);

  ASSERT_EQ(out[1].content.size(), 3u);
  EXPECT_EQ(text_of(out[1].content[0]), "Tool result:\na.txt\nb.txt");
  EXPECT_EQ(text_of(out[1].content[1]), "Tool result:\n");
  EXPECT_EQ(text_of(out[1].content[2]), "Tool error: -32603: boom({\"why\":1})");
  EXPECT_EQ(out[1].metadata, conversation::MessageMetadata{});
}

TEST(ConvertToolMessagesToText, KeepsMessagesWithoutToolBlocksIdentical) {
  Message plain = Message::user().with_id("msg_keep").with_text("hello");
  plain.metadata.agent_visible = false;
  const std::vector<Message> in{plain};
  EXPECT_EQ(convert_tool_messages_to_text(in), in);
}

}  // namespace
}  // namespace nuvex::toolshim
