#include "provider_types/formats/snowflake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"

namespace nuvex::formats::snowflake {
namespace {

using conversation::DocumentContent;
using conversation::Message;
using conversation::MessageContentBlock;
using conversation::Usage;
using provider_types::ModelConfig;

Json parse(std::string_view text) { return base::parse_json(text).value(); }
std::string compact(std::string_view json_text) { return base::to_compact(parse(json_text)); }

mcp::TextContent text_item(std::string text) { return mcp::TextContent{std::move(text), std::nullopt, std::nullopt}; }

mcp::CallToolResult result(std::vector<mcp::Content> content) {
  mcp::CallToolResult r;
  r.content = std::move(content);
  return r;
}

mcp::EmbeddedResource text_resource(std::string text) {
  return mcp::EmbeddedResource{mcp::TextResourceContents{"file:///a.txt", std::nullopt, std::move(text), std::nullopt},
                               std::nullopt, std::nullopt};
}

Message user(std::string_view text) { return Message::user().with_text(text); }

Message with_response(Message m, std::vector<mcp::Content> content) {
  return std::move(m).with_tool_response("call_1", result(std::move(content)));
}

Message calling_only() {
  mcp::CallToolRequestParams call;
  call.name = "shell";
  call.arguments = Json{{"cmd", "ls"}};
  return Message::assistant().with_thinking("plan", "sig").with_tool_request("call_1", call);
}

mcp::Tool tool(std::string name, std::optional<std::string> description = std::nullopt) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  return t;
}

std::string request(const std::vector<Message>& messages, std::string_view system = "sys",
                    const std::vector<mcp::Tool>& tools = {}, std::optional<std::int32_t> max_tokens = std::nullopt) {
  ModelConfig config("claude-3-5-sonnet");
  config.max_tokens = max_tokens;
  return base::to_compact(create_request(config, system, messages, tools).value());
}

constexpr std::string_view kSystem = R"({"role":"system","content":"sys"})";

std::string body(std::string_view messages_after_system, std::string_view rest = R"("max_tokens":4096)") {
  return compact(std::string(R"({"model":"claude-3-5-sonnet","messages":[)") + std::string(kSystem) +
                 std::string(messages_after_system) + "]," + std::string(rest) + "}");
}

TEST(SnowflakeRequest, ConversationsBecomePlainTextMessages) {
  const std::string pdf_reason = "not sent: this provider does not accept document input]";
  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a lone tool call leaves no message, so the model is asked to continue",
       {calling_only()},
       body(R"(,{"role":"user","content":"Continue the conversation"})")},
      {"text then a tool result of two texts",
       {with_response(user("T"), {text_item("A"), text_item("B")})},
       body(R"(,{"role":"user","content":"T\nTool result: A\nB"})")},
      {"a tool result without text is left out with its message",
       {user("hi"), with_response(Message::user(), {mcp::ImageContent{"aGk=", "image/png", {}, {}}})},
       body(R"(,{"role":"user","content":"hi"})")},
      {"a tool result without text still takes its line after text",
       {with_response(user("T"), {mcp::ImageContent{"aGk=", "image/png", {}, {}}})},
       body(R"(,{"role":"user","content":"T\n"})")},
      {"an error result, images and thinking send nothing",
       {Message::assistant().with_text("ok").with_thinking("hm", "s").with_image("aGk=", "image/png"),
        Message::user().with_text("T").with_tool_response(
            "call_1", std::unexpected(mcp::ErrorData{.code = -32603, .message = "boom", .data = std::nullopt}))},
       body(R"(,{"role":"assistant","content":"ok"},{"role":"user","content":"T"})")},
      {"resource texts join the result; an empty one is skipped",
       {with_response(Message::user(), {text_resource("R1"), text_resource(""), text_item("B")})},
       body(R"(,{"role":"user","content":"Tool result: R1\nB"})")},
      {"empty texts keep their separators once text has begun",
       {Message::user().with_text("").with_text("A").with_text("").with_text("B")},
       body(R"(,{"role":"user","content":"A\n\nB"})")},
      {"documents become notes, PDF included, with the name when there is one",
       {Message::user()
            .with_text("see")
            .with_content(DocumentContent{"JVBE", "application/pdf", "report.pdf"})
            .with_content(DocumentContent{"aGk=", "text/csv", std::nullopt})},
       body(R"(,{"role":"user","content":"see\n[document \"report.pdf\" (application/pdf) )" + pdf_reason +
            R"(\n[document (text/csv) )" + pdf_reason + R"("})")},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.messages), c.expected) << c.what;
}

TEST(SnowflakeRequest, ToolsLimitsAndTheTitlePrompt) {
  const std::string schema = R"({"type":"object","properties":{"path":{"type":"string"}}})";
  const std::vector<Message> hi = {user("hi")};
  // The first of two tools with one name wins; no description is null.
  EXPECT_EQ(request(hi, "sys", {tool("read", "Reads"), tool("read", "Other"), tool("list")}, 100),
            body(R"(,{"role":"user","content":"hi"})",
                 R"("max_tokens":100,"tools":[{"tool_spec":{"type":"generic","name":"read","description":"Reads",)"
                 R"("input_schema":)" +
                     schema + R"(}},{"tool_spec":{"type":"generic","name":"list","description":null,"input_schema":)" +
                     schema + "}}]"));
  const std::string title_prompt = "Name it. Reply with only a description in four words or less.";
  EXPECT_EQ(request(hi, title_prompt, {tool("a"), tool("b"), tool("c")}),
            compact(R"({"model":"claude-3-5-sonnet","messages":[{"role":"system","content":")" + title_prompt +
                    R"("},{"role":"user","content":"hi"}],"max_tokens":4096})"));
}

TEST(SnowflakeReply, ItemsBecomeBlocksInOrder) {
  const Message m = response_to_message(parse(R"({"content_list":[
      {"type":"text","text":""},
      {"type":"thinking","thinking":"hm","signature":"sig"},
      {"type":"text","text":"Reading."},
      {"type":"tool_use","tool_use_id":"t1","name":"read","input":{"path":"/a"}},
      {"type":"tool_use","tool_use_id":"t2","name":"list","input":["x"]},
      {"type":"redacted_thinking","data":"xyz"},
      {"type":"image","data":"..."},
      {"text":"no type"}],
    "content":"ignored","usage":{"input_tokens":3}})"))
                        .value();
  EXPECT_EQ(m.role, conversation::Role::Assistant);
  EXPECT_FALSE(m.id);
  mcp::CallToolRequestParams read;
  read.name = "read";
  read.arguments = Json{{"path", "/a"}};
  mcp::CallToolRequestParams list;
  list.name = "list";
  list.arguments = Json::object();
  const std::vector<MessageContentBlock> expected = {
      MessageContentBlock::thinking("hm", "sig"), MessageContentBlock::text("Reading."),
      conversation::ToolRequest{"t1", read, std::nullopt, std::nullopt},
      conversation::ToolRequest{"t2", list, std::nullopt, std::nullopt}, conversation::RedactedThinkingContent{"xyz"}};
  EXPECT_EQ(m.content, expected);

  auto plain = [](std::string_view reply) { return response_to_message(parse(reply)).value().content; };
  EXPECT_EQ(plain(R"({"content_list":[],"content":"Hi"})"),
            std::vector<MessageContentBlock>{MessageContentBlock::text("Hi")});
  EXPECT_EQ(plain(R"({"content_list":{"type":"text"},"content":"Hi"})"),
            std::vector<MessageContentBlock>{MessageContentBlock::text("Hi")});
  EXPECT_TRUE(plain(R"({"content":""})").empty());
  EXPECT_TRUE(plain(R"([1,2])").empty());
}

TEST(SnowflakeReply, AnItemWithoutWhatItNeedsFailsTheReply) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"type":"tool_use","name":"a","input":{}})", "Missing tool_use id"},
      {R"({"type":"tool_use","tool_use_id":7,"name":"a","input":{}})", "Missing tool_use id"},
      {R"({"type":"tool_use","tool_use_id":"t","input":{}})", "Missing tool_use name"},
      {R"({"type":"tool_use","tool_use_id":"t","name":"a"})", "Missing tool input"},
      {R"({"type":"thinking","signature":"s"})", "Missing thinking content"},
      {R"({"type":"thinking","thinking":"t"})", "Missing thinking signature"},
      {R"({"type":"redacted_thinking"})", "Missing redacted_thinking data"},
  };
  for (const auto& [item, error] : cases) {
    // The first failing item decides, whatever good items stand around it.
    auto m = response_to_message(
        parse(R"({"content_list":[{"type":"text","text":"a"},)" + std::string(item) + R"(,{"type":"tool_use"}]})"));
    ASSERT_FALSE(m) << item;
    EXPECT_EQ(m.error().message(), error) << item;
  }
  // A null input is still an input.
  EXPECT_TRUE(response_to_message(
      parse(R"({"content_list":[{"type":"tool_use","tool_use_id":"t","name":"a","input":null}]})")));
}

TEST(SnowflakeReply, Usage) {
  auto usage = [](std::string_view reply) { return get_usage(parse(reply)); };
  EXPECT_EQ(usage(R"({"usage":{"output_tokens":5}})"), (Usage{std::nullopt, 5, 5, std::nullopt, std::nullopt}));
  EXPECT_EQ(usage(R"({"usage":{"input_tokens":7}})"), (Usage{7, std::nullopt, 7, std::nullopt, std::nullopt}));
  EXPECT_EQ(usage(R"({"usage":{"input_tokens":7,"output_tokens":5}})"), (Usage{7, 5, 12, std::nullopt, std::nullopt}));
  // Not counts: a negative, a fraction, a text. Counts past 32 bits stop at the top.
  EXPECT_EQ(usage(R"({"usage":{"input_tokens":-1,"output_tokens":2.5,"total_tokens":"9"}})"), Usage{});
  EXPECT_EQ(usage(R"({"usage":{"input_tokens":4294967296,"output_tokens":1}})"),
            (Usage{2147483647, 1, 2147483647, std::nullopt, std::nullopt}));

  base::log::Capture capture;
  EXPECT_EQ(usage(R"({"content":"hi"})"), Usage{});
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, base::log::Level::Debug);
  EXPECT_EQ(capture.records()[0].message,
            "Failed to get usage data: Usage data error: No usage data found in response");
}

}  // namespace
}  // namespace nuvex::formats::snowflake
