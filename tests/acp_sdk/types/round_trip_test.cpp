#include <gtest/gtest.h>

#include "acp_sdk/types/golden_forms.hpp"
#include "acp_sdk/types/methods.hpp"

namespace nuvex::acp_sdk {
namespace {

TEST(AcpRecords, EveryGoldenFormRoundTrips) {
  for (const auto& form : testing::golden_forms()) {
    auto written = form.rewrite(form.text);
    ASSERT_TRUE(written) << form.definition << " " << form.text << ": " << written.error().message();
    EXPECT_EQ(*written, form.text) << form.definition;
  }
}

// Keys in another order, unknown keys and null optional values read the same;
// missing defaulted members take their defaults and are written.
TEST(AcpRecords, ReadsLenientFormsAndWritesTheCanonicalOne) {
  struct Case {
    std::string_view in;
    std::string_view out;
    base::Result<std::string> (*rewrite)(std::string_view);
  };
  const Case cases[] = {
      {R"({"protocolVersion":1})",
       R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"auth":{"terminal":false}}})",
       &testing::rewrite<InitializeRequest>},
      {R"({"clientInfo":null,"future":1,"protocolVersion":1,"clientCapabilities":{"fs":{"writeTextFile":true}}})",
       R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":true},"terminal":false,"auth":{"terminal":false}}})",
       &testing::rewrite<InitializeRequest>},
      {R"({"protocolVersion":1})",
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},"mcpCapabilities":{"http":false,"sse":false,"acp":false},"sessionCapabilities":{},"auth":{}},"authMethods":[]})",
       &testing::rewrite<InitializeResponse>},
      // An auth method or MCP server of no known type is the untagged kind.
      {R"({"protocolVersion":1,"authMethods":[{"type":"agent","id":"a","name":"A"}]})",
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},"mcpCapabilities":{"http":false,"sse":false,"acp":false},"sessionCapabilities":{},"auth":{}},"authMethods":[{"id":"a","name":"A"}]})",
       &testing::rewrite<InitializeResponse>},
      {R"({"mcpServers":[{"env":[],"args":[],"command":"c","name":"n","type":"stdio"}],"cwd":"/w"})",
       R"({"cwd":"/w","mcpServers":[{"name":"n","command":"c","args":[],"env":[]}]})",
       &testing::rewrite<NewSessionRequest>},
      // A tool call without kind and status is "other" and "pending".
      {R"({"sessionId":"s","update":{"title":"x","toolCallId":"t","sessionUpdate":"tool_call","rawInput":null}})",
       R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"x","kind":"other","status":"pending"}})",
       &testing::rewrite<SessionNotification>},
      // The tag need not come first.
      {R"({"outcome":{"optionId":"o","outcome":"selected"}})", R"({"outcome":{"outcome":"selected","optionId":"o"}})",
       &testing::rewrite<RequestPermissionResponse>},
      {R"({"message":"m","requestedSchema":{},"mode":"form","sessionId":"s"})",
       R"({"message":"m","mode":"form","requestedSchema":{"type":"object","properties":{}},"sessionId":"s"})",
       &testing::rewrite<CreateElicitationRequest>},
      {R"({"message":"m","mode":"url","elicitationId":"e","url":"https://x","requestId":null})",
       R"({"message":"m","mode":"url","elicitationId":"e","url":"https://x","requestId":null})",
       &testing::rewrite<CreateElicitationRequest>},
      // Requests also come as arrays of their values in field order.
      {R"(["m1",null])", R"({"methodId":"m1"})", &testing::rewrite<AuthenticateRequest>},
      {R"(["s1",[{"type":"text","text":"hi"}],null])", R"({"sessionId":"s1","prompt":[{"type":"text","text":"hi"}]})",
       &testing::rewrite<PromptRequest>},
  };
  for (const auto& c : cases) {
    auto written = c.rewrite(c.in);
    ASSERT_TRUE(written) << c.in << ": " << written.error().message();
    EXPECT_EQ(*written, c.out) << c.in;
  }
}

TEST(AcpRecords, ReportsWhatDoesNotRead) {
  struct Case {
    std::string_view in;
    std::string_view error;
    base::Result<std::string> (*rewrite)(std::string_view);
  };
  const Case cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct InitializeRequest)",
       &testing::rewrite<InitializeRequest>},
      {R"({})", "missing field `protocolVersion`", &testing::rewrite<InitializeRequest>},
      {R"({"protocolVersion":70000})", "invalid value: integer `70000`, expected u16",
       &testing::rewrite<InitializeRequest>},
      {R"({"protocolVersion":"1.0"})", R"(invalid type: string "1.0", expected u16)",
       &testing::rewrite<InitializeRequest>},
      {R"({"mcpServers":[]})", "missing field `cwd`", &testing::rewrite<NewSessionRequest>},
      {R"({"cwd":"/w","mcpServers":[{"type":"http","name":"h","url":"u"}]})", "missing field `headers`",
       &testing::rewrite<NewSessionRequest>},
      {R"([])", "invalid length 0, expected struct AuthenticateRequest with 2 elements",
       &testing::rewrite<AuthenticateRequest>},
      {R"(["a",null,3])", "invalid length 3, expected fewer elements in array", &testing::rewrite<AuthenticateRequest>},
      {R"({"sessionId":"s","prompt":[{"type":"video"}]})",
       "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`",
       &testing::rewrite<PromptRequest>},
      {R"({"sessionId":"s","prompt":[{"text":"hi"}]})", "missing field `type`", &testing::rewrite<PromptRequest>},
      {R"({"sessionId":"s","update":{"content":{"type":"text","text":"x"}}})", "missing field `sessionUpdate`",
       &testing::rewrite<SessionNotification>},
      {R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"x","kind":"run"}})",
       "unknown variant `run`, expected one of `read`, `edit`, `delete`, `move`, `search`, `execute`, `think`, "
       "`fetch`, `switch_mode`, `other`",
       &testing::rewrite<SessionNotification>},
      {R"({"stopReason":"done"})",
       "unknown variant `done`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, "
       "`cancelled`",
       &testing::rewrite<PromptResponse>},
      {R"({"sessionId":"s","configId":"c","type":"boolean","value":"yes"})",
       R"(invalid type: string "yes", expected a boolean)", &testing::rewrite<SetSessionConfigOptionRequest>},
      {R"({"sessionId":"s","configId":"c"})", "missing field `value`",
       &testing::rewrite<SetSessionConfigOptionRequest>},
      {R"({"sessionId":"s","path":"/a","line":-1})", "invalid value: integer `-1`, expected u32",
       &testing::rewrite<ReadTextFileRequest>},
      {R"({"outcome":{"outcome":"maybe"}})", "unknown variant `maybe`, expected one of `cancelled`, `selected`",
       &testing::rewrite<RequestPermissionResponse>},
  };
  for (const auto& c : cases) {
    auto written = c.rewrite(c.in);
    ASSERT_FALSE(written) << c.in << " read as " << *written;
    EXPECT_EQ(written.error().message(), c.error) << c.in;
  }
}

TEST(AcpRecords, BuiltRecordsWriteTheirTags) {
  // What an agent builds in code, not what it reads: the union tags and the
  // derived chunk kinds must land on the wire.
  SessionNotification chunk{
      "s1", AgentThoughtChunk{{TextContent{std::nullopt, "thinking", std::nullopt}, std::nullopt, std::nullopt}},
      std::nullopt};
  EXPECT_EQ(
      base::write_compact(chunk),
      R"({"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"thinking"}}})");
  SetSessionConfigOptionRequest set{"s1", "fast", true, std::nullopt};
  EXPECT_EQ(base::write_compact(set), R"({"sessionId":"s1","configId":"fast","type":"boolean","value":true})");
  EXPECT_EQ(agent_method::kSessionSetConfigOption, "session/set_config_option");
  EXPECT_EQ(client_method::kSessionRequestPermission, "session/request_permission");
}

}  // namespace
}  // namespace nuvex::acp_sdk
