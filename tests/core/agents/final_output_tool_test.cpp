#include "core/agents/final_output_tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonrpc/peer.hpp"

namespace nuvex::agents {
namespace {

using base::Json;
using conversation::Message;

const Json kSchema = Json::parse(R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})");
constexpr const char* kPrettySchema =
    "{\n"
    "  \"type\": \"object\",\n"
    "  \"properties\": {\n"
    "    \"name\": {\n"
    "      \"type\": \"string\"\n"
    "    }\n"
    "  },\n"
    "  \"required\": [\n"
    "    \"name\"\n"
    "  ]\n"
    "}";

FinalOutputTool make_tool() { return *FinalOutputTool::try_new(kSchema); }

mcp::CallToolRequestParams call(std::optional<Json> arguments, std::string name = "recipe__final_output") {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return params;
}

mcp::CallToolResult text_result(std::string text, std::optional<bool> is_error = std::nullopt) {
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  result.is_error = is_error;
  return result;
}

TEST(FinalOutputTool, RefusesUnusableSchemas) {
  struct Case {
    std::optional<Json> schema;
    std::string message;
  } cases[] = {
      {std::nullopt, "json_schema is required"},
      {Json::array({1}), "json_schema must be an object"},
      {Json("text"), "json_schema must be an object"},
      {Json::object(), "empty json_schema is not allowed"},
  };
  for (const auto& c : cases) {
    auto tool = FinalOutputTool::try_new(c.schema);
    ASSERT_FALSE(tool.has_value()) << c.message;
    EXPECT_EQ(tool.error().message(), c.message);
  }
  auto bad = FinalOutputTool::try_new(Json{{"type", 5}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message().empty());
}

TEST(FinalOutputTool, ToolRecordAndPromptSection) {
  auto tool = make_tool();
  mcp::Tool record = tool.tool();
  EXPECT_EQ(record.name, "recipe__final_output");
  EXPECT_EQ(record.input_schema, kSchema);
  EXPECT_EQ(base::to_compact(*record.annotations),
            R"({"title":"Final Output","readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,)"
            R"("openWorldHint":false})");
  EXPECT_TRUE(record.description->starts_with(
      "The final_output tool collects the final output for the user and provides validation for structured JSON "
      "final output against a predefined schema.\n\nThis final_output tool MUST be called"));
  EXPECT_TRUE(record.description->ends_with(std::string("The expected JSON schema format is:\n\n") + kPrettySchema +
                                            "\n\nWhen validation fails, you'll receive:\n- Specific validation "
                                            "errors\n- The expected format\n"));

  EXPECT_EQ(tool.system_prompt(),
            std::string("# Final Output Instructions\n\nYou MUST use the `final_output` tool to collect the final "
                        "output for the user rather than providing the output directly in your response.\nThe final "
                        "output MUST be a valid JSON object that is provided to the `final_output` tool when called "
                        "and it must match the following schema:\n\n") +
                kPrettySchema + "\n\n----\n");
}

TEST(FinalOutputTool, InvalidCallsReportEveryErrorAndKeepTheOutput) {
  auto tool = make_tool();
  ASSERT_TRUE(tool.execute_tool_call(call(Json{{"name", "first"}})).has_value());

  auto missing = tool.execute_tool_call(call(Json{{"title", "x"}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, jsonrpc::kInvalidParams);
  const std::string& text = missing.error().message;
  EXPECT_TRUE(text.starts_with("Validation failed:\n- : ")) << text;
  EXPECT_NE(text.find("name"), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string("\n\nExpected format:\n") + kPrettySchema +
                             "\n\nPlease correct your output to match the expected JSON schema and try again."));

  auto wrong_type = tool.execute_tool_call(call(Json{{"name", 3}}));
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_TRUE(wrong_type.error().message.starts_with("Validation failed:\n- /name: ")) << wrong_type.error().message;

  // No arguments is JSON null, which no object schema takes.
  auto none = tool.execute_tool_call(call(std::nullopt));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message.starts_with("Validation failed:\n- : ")) << none.error().message;

  EXPECT_EQ(tool.final_output(), R"({"name":"first"})");
}

TEST(FinalOutputTool, ValidCallsReplaceTheOutput) {
  auto tool = make_tool();
  auto first = tool.execute_tool_call(call(Json{{"name", "a"}}));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->content.size(), 1u);
  EXPECT_EQ(std::get<mcp::TextContent>(first->content[0]).text, "Final output successfully collected.");
  EXPECT_NE(first->is_error, true);

  ASSERT_TRUE(tool.execute_tool_call(call(Json{{"zeta", 1}, {"name", "b"}})).has_value());
  EXPECT_EQ(tool.take_final_output(), R"({"zeta":1,"name":"b"})");
  EXPECT_EQ(tool.final_output(), std::nullopt);
}

TEST(FinalOutputTool, OtherToolNamesAreUnknown) {
  auto tool = make_tool();
  auto result = tool.execute_tool_call(call(Json{{"name", "a"}}, "developer__shell"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, jsonrpc::kInvalidRequest);
  EXPECT_EQ(result.error().message, "Unknown tool: developer__shell");
}

TEST(FinalOutputTool, UnsupportedProviderMessage) {
  EXPECT_EQ(final_output_tool::structured_output_unsupported_message("toy"),
            "This recipe declares a structured `response`, but provider `toy` can't support it because it never "
            "receives nuvex's built-in `final_output` tool, so the model can never satisfy this recipe. Remove the "
            "entire `response` block from the recipe or run it with a different provider.");
}

// Conversations for finding an output again.
Message request(Message m, std::string id, std::string name, Json arguments = Json::object()) {
  return std::move(m).with_tool_request(std::move(id), call(std::move(arguments), std::move(name)));
}
Message accepted(std::string id) {
  return Message::user().with_tool_response(std::move(id), text_result("Final output successfully collected."));
}
Message answered(std::string id) { return Message::user().with_tool_response(std::move(id), text_result("ok")); }

TEST(FinalOutputTool, SuccessfulOutputTakesTheLatestAnsweredCall) {
  std::vector<Message> messages = {
      Message::user().with_text("go"),
      request(Message::assistant(), "f1", "recipe__final_output", Json{{"name", "old"}}),
      accepted("f1"),
      request(Message::assistant(), "f2", "recipe__final_output", Json{{"name", "new"}}),
      accepted("f2"),
  };
  EXPECT_EQ(FinalOutputTool::successful_output(messages), R"({"name":"new"})");

  // A rejected call and one marked as an error do not count.
  messages.push_back(request(Message::assistant(), "f3", "recipe__final_output", Json{{"name", "rejected"}}));
  messages.push_back(
      Message::user().with_tool_response("f3", text_result("Final output successfully collected.", true)));
  EXPECT_EQ(FinalOutputTool::successful_output(messages), R"({"name":"new"})");
}

TEST(FinalOutputTool, SuccessfulOutputWaitsForSiblings) {
  std::vector<Message> messages = {
      Message::user().with_text("go"),
      request(request(Message::assistant(), "s1", "developer__shell"), "f1", "recipe__final_output",
              Json{{"name", "x"}}),
      accepted("f1"),
  };
  EXPECT_EQ(FinalOutputTool::successful_output(messages), std::nullopt);
  EXPECT_TRUE(FinalOutputTool::has_unanswered_siblings(messages, "f1"));

  messages.push_back(answered("s1"));
  EXPECT_EQ(FinalOutputTool::successful_output(messages), R"({"name":"x"})");
  EXPECT_FALSE(FinalOutputTool::has_unanswered_siblings(messages, "f1"));
  EXPECT_FALSE(FinalOutputTool::has_unanswered_siblings(messages, "missing"));
}

TEST(FinalOutputTool, OtherUnansweredFinalOutputRequestsAreNotWaitedFor) {
  std::vector<Message> messages = {
      Message::user().with_text("go"),
      request(Message::assistant(), "f1", "recipe__final_output", Json{{"name", "x"}}),
      request(Message::assistant(), "f2", "recipe__final_output", Json{{"name", "y"}}),
      accepted("f1"),
  };
  EXPECT_FALSE(FinalOutputTool::has_unanswered_siblings(messages, "f1"));
  // The neighbouring assistant message is in the same range, so the output waits for f2.
  EXPECT_EQ(FinalOutputTool::successful_output(messages), std::nullopt);
}

}  // namespace
}  // namespace nuvex::agents
