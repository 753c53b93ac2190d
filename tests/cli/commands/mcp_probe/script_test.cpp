// The probe script's records as they read from JSON, and the answers they
// give to elicitation requests.

#include "cli/commands/mcp_probe/script.hpp"

#include <gtest/gtest.h>

#include "base/record.hpp"

namespace nuvex::cli::mcp_probe {
namespace {

using base::Json;

TEST(ProbeScript, TextsThatDoNotRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `steps`"},
      {R"({"steps": [{"action": "callTool"}]})", "missing field `name`"},
      {R"({"steps": [{"action": "ListTools"}]})",
       "unknown variant `ListTools`, expected one of `listTools`, `listPrompts`, `listResources`, `callTool`"},
      {R"({"steps": [{"name": "echo"}]})", "missing field `action`"},
      {R"({"steps": [], "steps": []})", "duplicate field `steps`"},
      {R"({"steps": [], "elicitation": {"action": "accept"}})", "missing field `content`"},
      {R"({"steps": [], "elicitation": {"action": "Decline"}})",
       "unknown variant `Decline`, expected one of `accept`, `acceptSchemaDefaults`, `decline`, `cancel`"},
      {R"({"steps": [], "oauth": {"clientId": 7}})", "invalid type: integer `7`, expected a string"},
      {R"({"steps": "listTools"})", "invalid type: string \"listTools\", expected a sequence"},
      {R"("steps")", "invalid type: string \"steps\", expected struct McpProbeScript"},
      {"[]", "invalid length 0, expected struct McpProbeScript with 4 elements"},
  };
  for (const auto& c : cases) {
    auto read = base::read_json_text<McpProbeScript>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
  // Empty input ends inside the first value.
  auto empty = base::read_json_text<McpProbeScript>("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::is_json_input_ended(empty.error())) << empty.error().message();
}

TEST(ProbeScript, ObjectAndArrayFormsRead) {
  auto object = base::read_json_text<McpProbeScript>(
      R"({"comment": "ignored", "protocolVersion": "2025-06-18",
          "steps": [{"action": "listTools"}, {"action": "callTool", "name": "echo", "arguments": {"message": "hi"}},
                    {"action": "callTool", "name": "get-env", "arguments": null}],
          "elicitation": {"action": "accept", "content": null},
          "oauth": {"clientId": "id", "clientSecret": "secret"}})");
  ASSERT_TRUE(object) << object.error().message();
  ASSERT_EQ(object->steps.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<step::ListTools>(object->steps[0].value));
  const auto& echo = std::get<step::CallTool>(object->steps[1].value);
  EXPECT_EQ(echo.name, "echo");
  EXPECT_EQ(echo.arguments, (Json{{"message", "hi"}}));
  EXPECT_FALSE(std::get<step::CallTool>(object->steps[2].value).arguments);
  ASSERT_TRUE(object->elicitation);
  EXPECT_EQ(std::get<elicitation::Accept>(object->elicitation->value).content, Json());
  EXPECT_EQ(object->oauth->client_secret, "secret");
  EXPECT_FALSE(object->oauth->client_metadata_url);
  EXPECT_EQ(object->protocol_version, "2025-06-18");

  auto array = base::read_json_text<McpProbeScript>(
      R"([[{"action": "listPrompts"}, {"action": "listResources"}], {"action": "decline"}])");
  ASSERT_TRUE(array) << array.error().message();
  ASSERT_EQ(array->steps.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<step::ListResources>(array->steps[1].value));
  EXPECT_TRUE(std::holds_alternative<elicitation::Decline>(array->elicitation->value));
  EXPECT_FALSE(array->oauth);

  auto none = base::read_json_text<McpProbeScript>(R"({"steps": []})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->steps.empty());
}

TEST(ProbeScript, AnswersToElicitation) {
  const Json request = Json::parse(R"({"message": "Fill in", "requestedSchema": {"type": "object", "properties": {
      "c": {"type": "string", "default": "x"}, "b": {"type": "string"}, "a": {"type": "integer", "default": 1},
      "d": {"type": "array", "default": ["p"]}}}})");
  auto answer = [&](const char* script, const Json& params) {
    auto read = base::read_json_text<McpProbeElicitation>(script);
    EXPECT_TRUE(read) << script;
    return read ? elicitation_answer(*read, params) : Json();
  };
  // Schema order kept, properties without a default left out.
  EXPECT_EQ(answer(R"({"action": "acceptSchemaDefaults"})", request).dump(),
            R"({"action":"accept","content":{"c":"x","a":1,"d":["p"]}})");
  EXPECT_EQ(answer(R"({"action": "acceptSchemaDefaults"})", Json{{"message", "no schema"}}).dump(),
            R"({"action":"accept","content":{}})");
  EXPECT_EQ(answer(R"({"action": "accept", "content": {"name": "Ada"}})", request).dump(),
            R"({"action":"accept","content":{"name":"Ada"}})");
  EXPECT_EQ(answer(R"({"action": "decline"})", request).dump(), R"({"action":"decline"})");
  EXPECT_EQ(answer(R"({"action": "cancel"})", request).dump(), R"({"action":"cancel"})");
}

}  // namespace
}  // namespace nuvex::cli::mcp_probe
