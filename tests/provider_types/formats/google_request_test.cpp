#include "provider_types/formats/google_request.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace nuvex::formats::google {
namespace {

using conversation::DocumentContent;
using conversation::Message;
using conversation::MessageContentBlock;
using provider_types::ModelConfig;

Json parse(std::string_view text) { return base::parse_json(text).value(); }
// Expected bodies are written readably; comparing compact texts keeps key
// order and number spelling exact.
std::string compact(std::string_view json_text) { return base::to_compact(parse(json_text)); }

mcp::CallToolRequestParams call(std::string name, std::optional<std::string_view> arguments = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  if (arguments) params.arguments = parse(*arguments);
  return params;
}

mcp::CallToolResult result(std::vector<mcp::Content> content) {
  mcp::CallToolResult r;
  r.content = std::move(content);
  return r;
}

mcp::TextContent text_item(std::string text) { return mcp::TextContent{std::move(text), std::nullopt, std::nullopt}; }
mcp::ImageContent image_item(std::string data, std::string mime = "image/png") {
  return mcp::ImageContent{std::move(data), std::move(mime), {}, {}};
}

Message user(std::string_view text) { return Message::user().with_text(text); }
Message assistant(std::string_view text) { return Message::assistant().with_text(text); }

Message calling(std::vector<std::pair<std::string, std::optional<std::string>>> calls) {
  Message m = Message::assistant();
  for (auto& [id, signature] : calls) {
    std::optional<Json> metadata;
    if (signature) metadata = Json{{"thoughtSignature", *signature}};
    m = std::move(m).with_tool_request_with_metadata(id, call("shell", R"({"cmd":"ls"})"), metadata, std::nullopt);
  }
  return m;
}

Message tool_result(std::string id, std::vector<mcp::Content> content) {
  return Message::user().with_tool_response(std::move(id), result(std::move(content)));
}

std::string contents(const std::vector<Message>& messages, bool gemini_3 = false) {
  return base::to_compact(format_messages(messages, gemini_3));
}

ModelConfig model(std::string name) { return ModelConfig(std::move(name)); }

// ---- Thinking and generation settings -----------------------------------

struct ThinkingRow {
  std::string name;
  std::optional<bool> reasoning;
  std::optional<std::string> effort;
  std::optional<Json> budget_param;
  std::optional<std::int32_t> default_budget;
  std::string generation;
};

std::string generation_of(const ThinkingRow& row) {
  ModelConfig config = model(row.name);
  config.reasoning = row.reasoning;
  provider_types::JsonMap params;
  if (row.effort) params.emplace_back("thinking_effort", *row.effort);
  if (row.budget_param) params.emplace_back("thinking_budget", *row.budget_param);
  if (!params.empty()) config.request_params = std::move(params);
  auto body = create_request_with_thinking_budget(config, "", {}, {}, row.default_budget);
  return body ? base::to_compact((*body)["generationConfig"]) : body.error().message();
}

TEST(GoogleRequest, ThinkingConfigFollowsTheModelFamilyAndTheEffort) {
  const std::vector<ThinkingRow> rows = {
      {"gemini-2.5-pro",
       {},
       {},
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":8192,"includeThoughts":true}})"},
      {"gemini-2.5-pro",
       {},
       {},
       {},
       0,
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":0,"includeThoughts":true}})"},
      // The request parameter wins over the provider's default.
      {"gemini-2.5-pro",
       {},
       {},
       Json(1024),
       4000,
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":1024,"includeThoughts":true}})"},
      // A budget that is no 32-bit integer counts as absent.
      {"gemini-2.5-pro",
       {},
       {},
       Json("2048"),
       4000,
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":4000,"includeThoughts":true}})"},
      {"gemini-2.5-flash-lite",
       {},
       "off",
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":0,"includeThoughts":false}})"},
      {"gemini-2.5-flash",
       false,
       {},
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":0,"includeThoughts":false}})"},
      {"gemini-2.5-pro", {}, "off", {}, {}, R"({"maxOutputTokens":4096})"},
      {"gemini-3-pro-preview",
       {},
       "medium",
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingLevel":"low","includeThoughts":true}})"},
      {"gemini-3-flash",
       {},
       "med",
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingLevel":"medium","includeThoughts":true}})"},
      {"gemini-3-flash",
       {},
       "low",
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingLevel":"low","includeThoughts":true}})"},
      {"gemini-3-flash",
       {},
       "high",
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingLevel":"high","includeThoughts":true}})"},
      {"gemini-3-flash",
       {},
       "xhigh",
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingLevel":"high","includeThoughts":true}})"},
      // Capitals do not change the family; the budget is for 2.5 models only.
      {"Gemini-3-Pro", {}, {}, {}, 5000, R"({"maxOutputTokens":4096})"},
      {"gemini-3-pro", false, "high", {}, {}, R"({"maxOutputTokens":4096})"},
      {"gemini-3-pro", {}, "off", {}, {}, R"({"maxOutputTokens":4096})"},
      {"gemini-3.5-flash",
       {},
       "off",
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingLevel":"minimal","includeThoughts":false}})"},
      {"gemini-3.6-pro",
       false,
       {},
       {},
       {},
       R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingLevel":"minimal","includeThoughts":false}})"},
      {"gemini-2.0-flash", {}, "high", {}, 5000, R"({"maxOutputTokens":4096})"},
      {"gemma-3", {}, "off", {}, {}, R"({"maxOutputTokens":4096})"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(generation_of(row), compact(row.generation))
        << row.name << " reasoning=" << (row.reasoning ? (*row.reasoning ? "true" : "false") : "unset")
        << " effort=" << row.effort.value_or("unset");
}

TEST(GoogleRequest, NegativeBudgetIsReplacedWithAWarning) {
  for (bool from_param : {true, false}) {
    base::log::Capture capture;
    ThinkingRow row{"Gemini-2.5-Pro", {}, {}, {}, {}, ""};
    if (from_param) row.budget_param = Json(-5);
    else row.default_budget = -5;
    EXPECT_EQ(generation_of(row),
              compact(R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":8192,"includeThoughts":true}})"));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, base::log::Level::Warn);
    EXPECT_EQ(capture.records()[0].message,
              "Invalid thinking budget '-5' for model 'Gemini-2.5-Pro'. Must be >= 0. Using '8192'.");
  }
}

TEST(GoogleRequest, TemperatureIsWidenedAndNeverSentToGemini3) {
  auto generation = [](std::string name, float temperature, std::optional<std::int32_t> max_tokens) {
    ModelConfig config = model(std::move(name));
    config.temperature = temperature;
    config.max_tokens = max_tokens;
    return base::to_compact((*create_request_with_thinking_budget(config, "", {}, {}, {}))["generationConfig"]);
  };
  EXPECT_EQ(generation("gemini-2.0-flash", 0.7f, 100), R"({"temperature":0.699999988079071,"maxOutputTokens":100})");
  EXPECT_EQ(generation("gemini-2.0-flash", 0.5f, {}), R"({"temperature":0.5,"maxOutputTokens":4096})");
  EXPECT_EQ(generation("gemini-1.5-pro", std::numeric_limits<float>::infinity(), {}),
            R"({"temperature":null,"maxOutputTokens":4096})");
  for (std::string name : {"gemini-3-pro", "gemini-3.5-flash", "GEMINI-3-flash"})
    EXPECT_EQ(generation(name, 0.7f, {}), R"({"maxOutputTokens":4096})") << name;
}

TEST(GoogleRequest, WholeBodyInItsKeyOrder) {
  mcp::Tool shell{
      .name = "shell",
      .description = "Runs a command",
      .input_schema = parse(R"({"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"],"$x":1})")};
  mcp::Tool ping{.name = "ping", .input_schema = parse(R"({"type":"object","properties":{}})")};
  mcp::Tool bare{.name = "bare", .description = "", .input_schema = parse(R"({"type":"object"})")};
  ModelConfig config = model("gemini-2.5-flash");
  config.temperature = 0.25f;
  const std::vector<Message> messages = {user("hi")};
  const std::vector<mcp::Tool> tools = {shell, ping, bare};
  EXPECT_EQ(base::to_compact(*create_request_with_thinking_budget(config, "Be brief.", messages, tools, 512)),
            compact(R"({"systemInstruction":{"parts":[{"text":"Be brief."}]},
              "contents":[{"role":"user","parts":[{"text":"hi"}]}],
              "tools":{"functionDeclarations":[
                {"name":"shell","description":"Runs a command","parametersJsonSchema":
                  {"type":"object","properties":{"cmd":{"type":"string"}},"required":["cmd"],"$x":1}},
                {"name":"ping","description":null},
                {"name":"bare","description":""}]},
              "generationConfig":{"temperature":0.25,"maxOutputTokens":4096,
                "thinkingConfig":{"thinkingBudget":512,"includeThoughts":true}}})"));
  // No tools, no "tools"; an empty system prompt still gives its part.
  EXPECT_EQ(
      base::to_compact(*create_request_with_thinking_budget(model("gemini-1.5-pro"), "", {}, {}, {})),
      R"({"systemInstruction":{"parts":[{"text":""}]},"contents":[],"generationConfig":{"maxOutputTokens":4096}})");
}

// ---- Contents ------------------------------------------------------------

TEST(GoogleRequest, BlocksBecomeParts) {
  Message m = Message::user().with_text("look").with_text("").with_image("aW1n", "image/jpeg");
  m = std::move(m).with_content(MessageContentBlock(DocumentContent{"cGRm", "application/pdf", "a.pdf"}));
  m = std::move(m).with_content(MessageContentBlock(DocumentContent{"dHh0", "text/plain", "notes.txt"}));
  m = std::move(m).with_content(MessageContentBlock(DocumentContent{"dHh0", "text/csv", std::nullopt}));
  Message reply = Message::assistant().with_thinking("hmm", "s").with_redacted_thinking("r").with_text("ok");
  reply = std::move(reply).with_tool_request("bad", std::unexpected(mcp::ErrorData{-32602, "no such tool", {}}));
  EXPECT_EQ(contents({m, reply}), compact(R"([
    {"role":"user","parts":[{"text":"look"},{"inline_data":{"mime_type":"image/jpeg","data":"aW1n"}},
      {"inline_data":{"mime_type":"application/pdf","data":"cGRm"}},
      {"text":"[document \"notes.txt\" (text/plain) not sent: only application/pdf documents can be sent to this provider]"},
      {"text":"[document (text/csv) not sent: only application/pdf documents can be sent to this provider]"}]},
    {"role":"model","parts":[{"text":"ok"},{"text":"Error: -32602: no such tool"}]}])"));
}

TEST(GoogleRequest, CallsAndResponsesCarryTheSentNameAndArguments) {
  Message calls = Message::assistant()
                      .with_tool_request("c1", call("dev tools.shell", R"({"cmd":"ls"})"))
                      .with_tool_request("c2", call("noargs", "{}"))
                      .with_tool_request("c3", call("none"));
  calls = std::move(calls).with_tool_request("c4", std::unexpected(mcp::ErrorData{-32600, "bad", {}}));
  Message results = tool_result("c1", {text_item("a"), text_item("b")});
  results.add_tool_response_with_metadata("c2", result({}), std::nullopt);
  results.add_tool_response_with_metadata("c4", std::unexpected(mcp::ErrorData{-32603, "boom", {}}), std::nullopt);
  results.add_tool_response_with_metadata("unknown", result({text_item("x")}), std::nullopt);
  EXPECT_EQ(contents({user("go"), calls, results}), compact(R"([
    {"role":"user","parts":[{"text":"go"}]},
    {"role":"model","parts":[
      {"functionCall":{"id":"c1","name":"dev_tools_shell","args":{"cmd":"ls"}},"thoughtSignature":"skip_thought_signature_validator"},
      {"functionCall":{"id":"c2","name":"noargs"}},
      {"functionCall":{"id":"c3","name":"none"}},
      {"text":"Error: -32600: bad"}]},
    {"role":"user","parts":[
      {"functionResponse":{"id":"c1","name":"dev_tools_shell","response":{"content":{"text":"a\nb"}}}},
      {"functionResponse":{"id":"c2","name":"noargs","response":{"content":{"text":"Tool call is done."}}}},
      {"functionResponse":{"id":"c4","name":"c4","response":{"content":{"text":"Error: -32603: boom"}}}},
      {"functionResponse":{"id":"unknown","name":"unknown","response":{"content":{"text":"x"}}}}]}])"));
}

TEST(GoogleRequest, ToolResultMediaUseTheKeysOfTheModelFamily) {
  mcp::EmbeddedResource blob{mcp::BlobResourceContents{"file:///a.pdf", "application/pdf", "cGRm", {}}, {}, {}};
  mcp::EmbeddedResource untyped{mcp::BlobResourceContents{"file:///b", std::nullopt, "aGk=", {}}, {}, {}};
  mcp::EmbeddedResource text{mcp::TextResourceContents{"file:///c", "text/plain", "body", {}}, {}, {}};
  const std::vector<Message> image_only = {user("go"), calling({{"c1", {}}}), tool_result("c1", {image_item("aW1n")})};
  EXPECT_EQ(contents(image_only, false), compact(R"([
    {"role":"user","parts":[{"text":"go"}]},
    {"role":"model","parts":[{"functionCall":{"id":"c1","name":"shell","args":{"cmd":"ls"}},"thoughtSignature":"skip_thought_signature_validator"}]},
    {"role":"user","parts":[{"functionResponse":{"id":"c1","name":"shell","response":{"content":{"text":"Tool call is done."}},
      "parts":[{"inline_data":{"mime_type":"image/png","data":"aW1n"}}]}}]}])"));
  const std::vector<Message> mixed = {
      calling({{"c1", {}}}), tool_result("c1", {text_item("see"), blob, untyped, text, image_item("eA==", "")})};
  EXPECT_EQ(base::to_compact(format_messages(mixed, true)[1]), compact(R"(
    {"role":"user","parts":[{"functionResponse":{"id":"c1","name":"shell","response":{"content":{"text":"see\nhi\nbody"}},
      "parts":[{"inlineData":{"mimeType":"application/pdf","data":"cGRm"}}]}}]})"));
}

TEST(GoogleRequest, SignaturesOnlyInTheCurrentTurn) {
  const auto first_call_signed =
      R"({"functionCall":{"id":"a","name":"shell","args":{"cmd":"ls"}},"thoughtSignature":"skip_thought_signature_validator"})";
  const auto plain_a = R"({"functionCall":{"id":"a","name":"shell","args":{"cmd":"ls"}}})";
  const auto plain_b = R"({"functionCall":{"id":"b","name":"shell","args":{"cmd":"ls"}}})";

  // Two unsigned calls after the last real user message: only the first gets
  // the placeholder. Before it: nothing, even a stored signature.
  const Message two = calling({{"a", {}}, {"b", {}}});
  EXPECT_EQ(base::to_compact(format_messages(std::vector<Message>{user("q"), two}, false)[1]["parts"]),
            fmt::format("[{},{}]", first_call_signed, plain_b));
  const Message stored = calling({{"a", "S1"}, {"b", "S2"}});
  EXPECT_EQ(base::to_compact(format_messages(std::vector<Message>{user("q"), two, user("next")}, false)[1]["parts"]),
            fmt::format("[{},{}]", plain_a, plain_b));
  EXPECT_EQ(base::to_compact(format_messages(std::vector<Message>{stored, user("next")}, false)[0]["parts"]),
            fmt::format("[{},{}]", plain_a, plain_b));

  // Stored signatures go back; the placeholder is for the first call only,
  // even when that call had its own signature.
  const Message half = calling({{"a", "S1"}, {"b", {}}});
  EXPECT_EQ(base::to_compact(format_messages(std::vector<Message>{user("q"), half}, false)[1]["parts"]),
            fmt::format("[{},{}]",
                        R"({"functionCall":{"id":"a","name":"shell","args":{"cmd":"ls"}},"thoughtSignature":"S1"})",
                        plain_b));

  // A user message that only returns tool results is no turn boundary.
  Message results = tool_result("x", {text_item("done")});
  results.content[0].as<conversation::ToolResponse>()->metadata = Json{{"thoughtSignature", "R1"}};
  const std::vector<Message> chain = {user("q"), calling({{"x", {}}}), results, calling({{"a", {}}})};
  const Json formatted = format_messages(chain, false);
  EXPECT_EQ(base::to_compact(formatted[1]["parts"][0]["thoughtSignature"]), R"("skip_thought_signature_validator")");
  EXPECT_EQ(base::to_compact(formatted[2]["parts"][0]["thoughtSignature"]), R"("R1")");
  EXPECT_EQ(base::to_compact(formatted[3]["parts"]), fmt::format("[{}]", first_call_signed));
  // The same response before a real user message keeps no signature.
  const Json earlier = format_messages(std::vector<Message>{calling({{"x", {}}}), results, user("new")}, false);
  EXPECT_FALSE(earlier[1]["parts"][0].contains("thoughtSignature"));
  // Calls in a user message never get the placeholder.
  Message user_call = Message::user().with_tool_request("u", call("shell"));
  EXPECT_EQ(contents({user_call}), R"([{"role":"user","parts":[{"functionCall":{"id":"u","name":"shell"}}]}])");
}

TEST(GoogleRequest, HiddenAndEmptyMessagesAndTheTurnBoundary) {
  // A confirmation-only message is dropped before positions count, so the
  // boundary is the real user message; an empty-text user message keeps its
  // position (and is the boundary) but sends nothing.
  Message confirmation = Message::user().with_content(
      MessageContentBlock(conversation::ToolConfirmationRequest{"t", "shell", Json::object(), std::nullopt}));
  Message hidden = user("secret");
  hidden.metadata.agent_visible = false;
  const Message calls = calling({{"a", {}}});
  EXPECT_EQ(contents({user("q"), calls, confirmation, hidden}), contents({user("q"), calls}));
  EXPECT_EQ(base::to_compact(format_messages(std::vector<Message>{user("q"), calls, confirmation},
                                             false)[1]["parts"][0]["thoughtSignature"]),
            R"("skip_thought_signature_validator")");
  const Json after_empty = format_messages(std::vector<Message>{calls, user(""), calls}, false);
  ASSERT_EQ(after_empty.size(), 2u);
  EXPECT_FALSE(after_empty[0]["parts"][0].contains("thoughtSignature"));
  EXPECT_TRUE(after_empty[1]["parts"][0].contains("thoughtSignature"));
  // Consecutive messages of one role stay apart.
  EXPECT_EQ(contents({assistant("a"), assistant("b")}),
            R"([{"role":"model","parts":[{"text":"a"}]},{"role":"model","parts":[{"text":"b"}]}])");
}

}  // namespace
}  // namespace nuvex::formats::google
