// The generative-AI JSON texts of messages, parts and tool results, the
// capture switch, and the recorders writing only the fields a span declares.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/otel/gen_ai/gen_ai_telemetry.hpp"
#include "core/otel/provider_span.hpp"
#include "core/otel/tool_span.hpp"
#include "core/otel/turn_span.hpp"
#include "core/turn/machine/inference_telemetry.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::otel::gen_ai_telemetry {
namespace {

using base::Json;
using conversation::Message;
using conversation::MessageContentBlock;

mcp::CallToolRequestParams call(std::string name, std::optional<Json> arguments) {
  mcp::CallToolRequestParams c;
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

mcp::CallToolResult text_result(std::string text, std::optional<bool> is_error = std::nullopt) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  r.is_error = is_error;
  return r;
}

const mcp::ErrorData kBadArguments{-32602, "bad arguments", std::nullopt};

TEST(GenAiTelemetry, CaptureIsOnOnlyForTrueInAnyLetterCase) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"true", true}, {"TRUE", true}, {"True", true},   {nullptr, false}, {"", false},
               {"1", false},   {"yes", false}, {" true", false}, {"true ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv env("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", c.value);
    EXPECT_EQ(capture_message_content(), c.on);
  }
}

TEST(GenAiTelemetry, EveryContentKindHasItsPartInKeyOrder) {
  conversation::ToolRequest bad_request{"call_2", std::unexpected(kBadArguments), std::nullopt, std::nullopt};
  const struct {
    const char* name;
    MessageContentBlock block;
    const char* json;
  } cases[] = {
      {"text", MessageContentBlock::text("hi"), R"({"type":"text","content":"hi"})"},
      {"image", mcp::ImageContent{"AAAA", "image/png", std::nullopt, std::nullopt},
       R"({"type":"blob","modality":"image","mime_type":"image/png","content":"AAAA"})"},
      {"named document", conversation::DocumentContent{"%PDF", "application/pdf", "a.pdf"},
       R"({"type":"blob","modality":"document","mime_type":"application/pdf","name":"a.pdf","content":"%PDF"})"},
      {"document without a name", conversation::DocumentContent{"x", "text/plain", std::nullopt},
       R"({"type":"blob","modality":"document","mime_type":"text/plain","name":null,"content":"x"})"},
      {"tool request", conversation::ToolRequest{"call_1", call("shell", Json{{"command", "ls"}}), {}, {}},
       R"({"type":"tool_call","id":"call_1","name":"shell","arguments":{"command":"ls"}})"},
      {"tool request without arguments", conversation::ToolRequest{"call_1", call("now", std::nullopt), {}, {}},
       R"({"type":"tool_call","id":"call_1","name":"now","arguments":{}})"},
      {"tool request holding an error", bad_request,
       R"({"type":"tool_call_error","id":"call_2","error":"-32602: bad arguments"})"},
      {"tool response", conversation::ToolResponse{"call_1", text_result("out"), std::nullopt},
       R"({"type":"tool_call_response","id":"call_1","response":{"content":[{"type":"text","text":"out"}]}})"},
      {"tool response holding an error",
       conversation::ToolResponse{"call_1", std::unexpected(kBadArguments), std::nullopt},
       R"({"type":"tool_call_response","id":"call_1","response":{"error":"-32602: bad arguments"}})"},
      {"tool confirmation", conversation::ToolConfirmationRequest{"c", "rm", Json{{"path", "/x"}}, "sure?"},
       R"({"type":"tool_confirmation","id":"c","name":"rm","arguments":{"path":"/x"}})"},
      {"thinking without its signature", MessageContentBlock::thinking("hmm", "sig"),
       R"({"type":"reasoning","content":"hmm"})"},
      {"redacted thinking without its data", conversation::RedactedThinkingContent{"secret"},
       R"({"type":"redacted_reasoning"})"},
      {"notification without type or data",
       conversation::SystemNotificationContent{conversation::SystemNotificationType::InlineMessage, "note",
                                               Json{{"k", 1}}},
       R"({"type":"system_notification","content":"note"})"},
      {"error", conversation::ErrorContent{conversation::MessageErrorKind::ContextLengthExceeded, "too long"},
       R"({"type":"error","kind":"contextLengthExceeded","content":"too long"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::to_compact(message_part_json(c.block)), c.json);
  }
  // The action data as the conversation writes it.
  const MessageContentBlock action =
      conversation::ActionRequired{conversation::ElicitationRequestAction{"e1", "Name?", Json::object()}};
  Json expected = Json::object();
  expected["type"] = "action_required";
  expected["data"] = conversation::to_json(std::get<conversation::ActionRequired>(action.value).data);
  EXPECT_EQ(message_part_json(action), expected);
}

TEST(GenAiTelemetry, MessagesTakeTheirRoleAndMergeAdjacentTextAndReasoning) {
  const struct {
    const char* name;
    Message message;
    const char* json;
  } cases[] = {
      {"user text", Message::user().with_text("hi"), R"({"role":"user","parts":[{"type":"text","content":"hi"}]})"},
      {"only tool responses",
       Message::user().with_tool_response("a", text_result("1")).with_tool_response("b", text_result("2")),
       R"({"role":"tool","parts":[{"type":"tool_call_response","id":"a","response":{"content":[{"type":"text","text":"1"}]}},)"
       R"({"type":"tool_call_response","id":"b","response":{"content":[{"type":"text","text":"2"}]}}]})"},
      {"a response beside text", Message::user().with_tool_response("a", text_result("1")).with_text("and"),
       R"({"role":"user","parts":[{"type":"tool_call_response","id":"a","response":{"content":[{"type":"text","text":"1"}]}},)"
       R"({"type":"text","content":"and"}]})"},
      {"no content", Message::assistant(), R"({"role":"assistant","parts":[]})"},
      {"text around a tool call",
       Message::assistant()
           .with_text("Hel")
           .with_text("lo")
           .with_tool_request("t", call("now", std::nullopt))
           .with_text("!"),
       R"({"role":"assistant","parts":[{"type":"text","content":"Hello"},)"
       R"({"type":"tool_call","id":"t","name":"now","arguments":{}},{"type":"text","content":"!"}]})"},
      {"two thinking blocks", Message::assistant().with_thinking("a", "s1").with_thinking("b", "s2"),
       R"({"role":"assistant","parts":[{"type":"reasoning","content":"ab"}]})"},
      {"thinking then text", Message::assistant().with_thinking("a", "").with_text("b"),
       R"({"role":"assistant","parts":[{"type":"reasoning","content":"a"},{"type":"text","content":"b"}]})"},
      {"notifications never merge",
       Message::assistant()
           .with_system_notification(conversation::SystemNotificationType::InlineMessage, "x")
           .with_system_notification(conversation::SystemNotificationType::InlineMessage, "y"),
       R"({"role":"assistant","parts":[{"type":"system_notification","content":"x"},)"
       R"({"type":"system_notification","content":"y"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::to_compact(message_json(c.message)), c.json);
  }
}

TEST(GenAiTelemetry, ArrayTextsOfInputAndOutput) {
  const std::vector<Message> input{Message::user().with_text("hi"), Message::assistant().with_text("yo")};
  EXPECT_EQ(input_messages_json(input), R"([{"role":"user","parts":[{"type":"text","content":"hi"}]},)"
                                        R"({"role":"assistant","parts":[{"type":"text","content":"yo"}]}])");
  EXPECT_EQ(input_messages_json({}), "[]");
  EXPECT_EQ(output_message_json(Message::assistant().with_text("done")),
            R"([{"role":"assistant","parts":[{"type":"text","content":"done"}],"finish_reason":"stop"}])");
  // A request holding an error is a tool call all the same.
  auto bad = Message::assistant().with_text("x");
  bad.content.push_back(conversation::ToolRequest{"t", std::unexpected(kBadArguments), {}, {}});
  EXPECT_EQ(output_message_json(bad),
            R"([{"role":"assistant","parts":[{"type":"text","content":"x"},)"
            R"({"type":"tool_call_error","id":"t","error":"-32602: bad arguments"}],"finish_reason":"tool_call"}])");
  EXPECT_EQ(simple_input_json("say \"hi\""), R"([{"role":"user","content":"say \"hi\""}])");
  EXPECT_EQ(simple_output_json("ok"), R"([{"role":"assistant","content":"ok","finish_reason":"stop"}])");
}

TEST(GenAiTelemetry, AppendingKeepsTheFirstMessageAndAddsOnlyLaterContent) {
  std::optional<Message> answer;
  Message first = Message::assistant().with_text("Hel").with_id("m1");
  first.created = 10;
  append_message(answer, first);
  Message second = Message::user().with_text("lo").with_id("m2");
  second.metadata.user_visible = false;
  append_message(answer, second);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, "m1");
  EXPECT_EQ(answer->role, conversation::Role::Assistant);
  EXPECT_EQ(answer->created, 10);
  EXPECT_TRUE(answer->metadata.user_visible);
  ASSERT_EQ(answer->content.size(), 2u);
  EXPECT_EQ(answer->as_concat_text(), "Hel\nlo");
}

TEST(GenAiTelemetry, ToolResultTextsAndWhatGoesOnTheToolSpan) {
  const struct {
    const char* name;
    ToolResult result;
    const char* json;
    bool recorded;
  } cases[] = {
      {"success", text_result("ok"), R"({"status":"success","value":{"content":[{"type":"text","text":"ok"}]}})", true},
      {"flagged as an error", text_result("no", true),
       R"({"status":"error","value":{"content":[{"type":"text","text":"no"}],"isError":true}})", false},
      {"an error in place of a result", std::unexpected(kBadArguments),
       R"({"status":"error","error":"-32602: bad arguments"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_result_json(c.result), c.json);
    for (const char* capture : {"true", "1"}) {
      testing::ScopedEnv env("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", capture);
      ToolSpan span;
      record_tool_result(span, c.result);
      record_tool_arguments(span, call("x", std::nullopt));
      const bool on = std::string(capture) == "true";
      EXPECT_EQ(span.tool_call_result.has_value(), on && c.recorded) << capture;
      if (span.tool_call_result) {
        EXPECT_EQ(*span.tool_call_result, base::to_compact(mcp::to_json(*c.result)));
      }
      EXPECT_EQ(span.tool_call_arguments, on ? std::optional<std::string>("{}") : std::nullopt) << capture;
    }
  }
}

TEST(GenAiTelemetry, UsageAndParametersGoOnlyWhereTheSpanDeclaresThem) {
  conversation::Usage output_only;
  output_only.output_tokens = 7;
  ProviderSpan call_span;
  record_usage(call_span, output_only);
  EXPECT_EQ(call_span.usage_output_tokens, 7);
  EXPECT_FALSE(call_span.usage_input_tokens || call_span.usage_cache_read_input_tokens ||
               call_span.usage_cache_creation_input_tokens);

  conversation::ProviderUsage reported("gpt-4o", conversation::Usage{});
  reported.usage.input_tokens = 3;
  reported.usage.total_tokens = 9;
  reported.usage.cache_read_input_tokens = 1;
  reported.usage.cache_write_input_tokens = 2;
  reported.finish_reasons = std::vector<std::string>{"stop", "length"};
  reported.response_id = "r1";
  record_provider_usage(call_span, reported);
  EXPECT_EQ(call_span.response_model, "gpt-4o");
  EXPECT_EQ(call_span.usage_input_tokens, 3);
  EXPECT_EQ(call_span.usage_output_tokens, 7);  // absent in this usage: left as it was
  EXPECT_EQ(call_span.usage_cache_read_input_tokens, 1);
  EXPECT_EQ(call_span.usage_cache_creation_input_tokens, 2);
  EXPECT_EQ(call_span.response_finish_reasons, R"(["stop","length"])");
  EXPECT_EQ(call_span.response_id, "r1");

  // "reply" declares only the input and output counts.
  ReplySpan turn;
  record_provider_usage(turn, reported);
  EXPECT_EQ(turn.usage_input_tokens, 3);
  EXPECT_FALSE(turn.usage_output_tokens);

  // A disabled chat span takes nothing.
  turn::machine::inference::ChatSpan disabled;
  record_provider_usage(disabled, reported);
  EXPECT_FALSE(disabled.response_model || disabled.usage_input_tokens);

  provider_types::ModelConfig config;
  config.max_tokens = 100;
  ReplyStreamSpan loop;
  record_request_params(loop, config);
  EXPECT_EQ(loop.request_max_tokens, 100);
  EXPECT_FALSE(loop.request_temperature);
  config.temperature = 0.5f;
  record_request_params(loop, config);
  EXPECT_EQ(loop.request_temperature, 0.5);
}

TEST(GenAiTelemetry, TheAgentIsNamedAfterTheSessionRecipe) {
  EXPECT_EQ(agent_name(std::nullopt), "nuvex");
  EXPECT_EQ(agent_name(Json{{"title", "Daily report"}, {"instructions", "x"}}), "Daily report");
  EXPECT_EQ(agent_name(Json{{"instructions", "x"}}), "nuvex");
}

}  // namespace
}  // namespace nuvex::otel::gen_ai_telemetry
