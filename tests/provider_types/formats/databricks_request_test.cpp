#include "provider_types/formats/databricks_request.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::formats::databricks {
namespace {

using base::Json;
using canonical::ThinkingMode;
using conversation::DocumentContent;
using conversation::InferenceMetadata;
using conversation::Message;
using provider_types::ImageWireFormat;
using provider_types::ModelConfig;

Json parse(std::string_view text) { return base::parse_json(text).value(); }
std::string compact(std::string_view json_text) { return base::to_compact(parse(json_text)); }

canonical::CanonicalModelRegistry catalog() {
  canonical::CanonicalModelRegistry c;
  auto add = [&](std::string_view model, std::optional<bool> reasoning, std::optional<ThinkingMode> mode,
                 std::optional<bool> temperature) {
    auto record = testing::model_record(200000, 64000, reasoning);
    record.thinking_mode = mode;
    record.temperature = temperature;
    testing::add_model(c, "databricks", model, std::move(record));
  };
  add("databricks-claude-sonnet-4", true, ThinkingMode::Enabled, true);
  add("databricks-claude-always", true, ThinkingMode::AlwaysOnAdaptive, true);
  add("databricks-claude-effort", true, ThinkingMode::Adaptive, true);
  add("databricks-llama-cold", false, std::nullopt, false);
  return c;
}

ModelConfig config(std::string model, std::string_view params = "{}") {
  ModelConfig c;
  c.model_name = std::move(model);
  Json p = parse(params);
  if (!p.empty()) c.request_params = std::move(p.get_ref<provider_types::JsonMap&>());
  return c;
}

ModelConfig tuned(ModelConfig c, std::optional<bool> reasoning, std::optional<float> temperature = std::nullopt,
                  std::optional<std::int32_t> max_tokens = std::nullopt) {
  c.reasoning = reasoning;
  c.temperature = temperature;
  c.max_tokens = max_tokens;
  return c;
}

mcp::CallToolRequestParams call(std::string name, std::optional<std::string_view> arguments) {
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

mcp::TextContent text_item(std::string text) { return {std::move(text), std::nullopt, std::nullopt}; }
mcp::ImageContent image_item() { return {"IMG", "image/png", {}, {}}; }

mcp::Tool tool(std::string name, std::optional<std::string> description, std::string_view schema) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = parse(schema);
  return t;
}

std::string wire(const std::vector<Json>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(m);
  return base::to_compact(list);
}

class DatabricksRequest : public ::testing::Test {
 protected:
  testing::ScopedCatalog scoped_{catalog()};

  std::string body(const ModelConfig& c, std::span<const mcp::Tool> tools = {}) {
    auto b = create_request_for_provider("databricks", c, "sys", hi_, tools, ImageWireFormat::OpenAi);
    return b ? base::to_compact(*b) : "error: " + b.error().message();
  }

  const std::vector<Message> hi_ = {Message::user().with_text("hi")};
};

// The conversation of every body below, with caching off.
constexpr std::string_view kPlain = R"("messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}])";

std::string expect(std::string text) {
  for (std::size_t at; (at = text.find("@plain")) != std::string::npos;) text.replace(at, 6, kPlain);
  return compact(text);
}

TEST_F(DatabricksRequest, Bodies) {
  struct Case {
    const char* name;
    ModelConfig config;
    const char* expected;
  };
  const std::string no_cache = R"({"disable_prompt_cache":true)";
  const std::vector<Case> cases = {
      {"budget thinking adds the budget to the limit, at temperature 1",
       tuned(config("databricks-claude-sonnet-4", no_cache + R"(,"thinking_effort":"high"})"), true, 0.2F),
       R"({"model":"databricks-claude-sonnet-4",@plain,"max_tokens":20096,
           "thinking":{"type":"enabled","budget_tokens":16000},"temperature":1})"},
      {"an explicit budget is also copied as a key of its own",
       tuned(config("databricks-claude-sonnet-4", no_cache + R"(,"budget_tokens":500})"), true, std::nullopt, 8000),
       R"({"model":"databricks-claude-sonnet-4",@plain,"max_tokens":9024,
           "thinking":{"type":"enabled","budget_tokens":1024},"temperature":1,"budget_tokens":500})"},
      {"always-on thinking with effort off asks for high",
       tuned(config("databricks-claude-always", no_cache + R"(,"thinking_effort":"off"})"), std::nullopt, 0.5F),
       R"({"model":"databricks-claude-always",@plain,"thinking":{"type":"adaptive"},
           "output_config":{"effort":"high"},"max_completion_tokens":4096})"},
      {"effort-level model with effort max",
       tuned(config("databricks-claude-effort", no_cache + R"(,"thinking_effort":"xhigh"})"), std::nullopt),
       R"({"model":"databricks-claude-effort",@plain,"thinking":{"type":"adaptive"},
           "output_config":{"effort":"max"},"max_completion_tokens":4096})"},
      {"effort-level model switched off in so many words, temperature kept",
       tuned(config("databricks-claude-effort", no_cache + R"(,"thinking_effort":"off"})"), std::nullopt, 0.7F, 100),
       R"({"model":"databricks-claude-effort",@plain,"thinking":{"type":"disabled"},
           "temperature":0.699999988079071,"max_completion_tokens":100})"},
      {"Claude the catalog does not know, not reasoning",
       tuned(config("databricks-claude-new", no_cache + "}"), std::nullopt, 0.5F),
       R"({"model":"databricks-claude-new",@plain,"temperature":0.5,"max_completion_tokens":4096})"},
      {"a capital C is no Claude", tuned(config("databricks-Claude-x", R"({"thinking_effort":"high"})"), true, 0.5F),
       R"({"model":"databricks-Claude-x",@plain,"temperature":0.5,"max_completion_tokens":4096})"},
      {"a reasoning-effort suffix leaves the name and takes no temperature",
       tuned(config("databricks-gpt-5-high"), std::nullopt, 0.5F),
       R"({"model":"databricks-gpt-5",@plain,"reasoning_effort":"high","max_completion_tokens":4096})"},
      {"a configured effort wins over the suffix",
       tuned(config("databricks-gpt-5-high", R"({"thinking_effort":"low"})"), std::nullopt),
       R"({"model":"databricks-gpt-5",@plain,"reasoning_effort":"low","max_completion_tokens":4096})"},
      {"a model that takes no temperature gets none", tuned(config("databricks-llama-cold"), std::nullopt, 0.5F),
       R"({"model":"databricks-llama-cold",@plain,"max_completion_tokens":4096})"},
      {"parameters are copied in order, in place when present, the steering ones never",
       tuned(config("databricks-llama",
                    R"({"top_p":0.9,"thinking_effort":"high","cache_ttl":"1h","emit_clear_thinking":true,
                        "preserve_thinking_context":true,"preserve_unsigned_thinking":true,
                        "disable_prompt_cache":true,"max_completion_tokens":50,"stop":["x"]})"),
             std::nullopt),
       R"({"model":"databricks-llama",@plain,"max_completion_tokens":50,"top_p":0.9,"stop":["x"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.config), expect(c.expected)) << c.name;
}

TEST_F(DatabricksRequest, ClaudeBodiesGetCacheBreakpoints) {
  const std::vector<mcp::Tool> tools = {tool("shell", std::nullopt, R"({"properties":{}})")};
  EXPECT_EQ(body(config("databricks-claude-new"), tools), compact(R"({"model":"databricks-claude-new","messages":[
                          {"content":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],"role":"system"},
                          {"content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}],"role":"user"}],
                        "tools":[{"type":"function","function":{"name":"shell","description":null,
                          "parameters":{"properties":{},"type":"object","required":[]},
                          "cache_control":{"type":"ephemeral"}}}],
                        "max_completion_tokens":4096})"));
}

TEST_F(DatabricksRequest, Refusals) {
  const std::vector<mcp::Tool> twice = {tool("shell", "a", "{}"), tool("shell", "b", "{}")};
  EXPECT_EQ(body(config("databricks-llama"), twice), "error: Duplicate tool name: shell");
  EXPECT_EQ(body(config("o1-mini-2024")),
            "error: o1-mini model is not currently supported since nuvex uses tool calling and o1-mini does not "
            "support it. Please use o1 or o3 models instead.");
}

TEST(DatabricksMessages, Blocks) {
  const Json metadata = parse(R"({"thoughtSignature":"s1","type":"custom"})");
  const auto format = [](const std::vector<Message>& messages, bool vision) {
    return wire(format_messages(messages, ImageWireFormat::OpenAi, "claude-x", vision));
  };
  const Message tool_turn =
      Message::user()
          .with_tool_response(
              "t1", result({text_item("a"), image_item(), mcp::AudioContent{"AA", "audio/wav", {}, {}},
                            mcp::EmbeddedResource{
                                mcp::TextResourceContents{"file:///r", std::nullopt, "res", std::nullopt}, {}, {}}}))
          .with_text("next")
          .with_tool_response("t2", std::unexpected(mcp::ErrorData{-32603, "boom", {}}))
          .with_tool_response("t3", result({}));
  const std::string tool_messages = R"(
      {"content":"The tool call returned the following error:\n-32603: boom","role":"tool","tool_call_id":"t2"},
      {"content":"","role":"tool","tool_call_id":"t3"})";
  EXPECT_EQ(format({tool_turn}, false),
            compact(R"([{"content":"a This tool result included an image that was omitted as the model does not )"
                    R"(support vision. res","role":"tool","tool_call_id":"t1"},)" +
                    tool_messages + R"(,{"content":"next","role":"user"}])"));
  EXPECT_EQ(
      format({tool_turn}, true),
      compact(R"([{"content":"a This tool result included an image that is uploaded in the next message. res",)"
              R"("role":"tool","tool_call_id":"t1"},)" +
              tool_messages +
              R"(,{"content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,IMG"}}],"role":"user"},
                       {"content":"next","role":"user"}])"));

  const Message images = Message::user().with_text("look").with_image("AAAA", "image/png");
  EXPECT_EQ(format({images}, false), compact(R"([{"content":[{"type":"text","text":"look"},
                          {"type":"text","text":"[image omitted: model does not support vision]"}],"role":"user"}])"));
  EXPECT_EQ(format({images}, true), compact(R"([{"content":[{"type":"text","text":"look"},
                          {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}],"role":"user"}])"));

  const Message calls =
      Message::assistant()
          .with_text("doing")
          .with_tool_request_with_metadata("c1", call("shell.run", R"({"b":1})"), metadata, std::nullopt)
          .with_tool_request("c2", call("noargs", std::nullopt))
          .with_tool_request_with_metadata("c3", std::unexpected(mcp::ErrorData{-32602, "bad", {}}), metadata,
                                           std::nullopt);
  EXPECT_EQ(format({calls, Message::assistant().with_tool_request("c4", call("x", "{}"))}, false),
            compact(R"([{"content":"doing","role":"assistant","tool_calls":[
                          {"id":"c1","type":"custom","function":{"name":"shell_run","arguments":"{\"b\":1}"},
                           "thoughtSignature":"s1"},
                          {"id":"c2","type":"function","function":{"name":"noargs","arguments":"{}"}},
                          {"id":"c3","type":"function","function":{"name":"unparseable_tool_call","arguments":"{}"}}]},
                        {"content":null,"role":"assistant","tool_calls":[
                          {"id":"c4","type":"function","function":{"name":"x","arguments":"{}"}}]}])"));

  const auto thinking_by = [](std::string requested) {
    return Message::assistant()
        .with_thinking("pondered", "sig")
        .with_redacted_thinking("opaque")
        .with_text("answer")
        .with_inference(InferenceMetadata{"databricks", std::move(requested), std::nullopt, std::nullopt});
  };
  EXPECT_EQ(format({thinking_by("claude-y")}, false), R"([{"content":"answer","role":"assistant"}])");
  EXPECT_EQ(format({thinking_by("claude-x"), Message::assistant().with_thinking("alone", "")}, false),
            compact(R"([{"content":[
                          {"type":"reasoning","summary":[{"type":"summary_text","text":"pondered","signature":"sig"}]},
                          {"type":"reasoning","summary":[{"type":"summary_encrypted_text","data":"opaque"}]},
                          {"type":"text","text":"answer"}],"role":"assistant"},
                        {"content":[{"type":"reasoning","summary":[{"type":"summary_text","text":"alone",
                          "signature":""}]}],"role":"assistant"}])"));

  const auto doc = [](std::string mime, std::optional<std::string> name) {
    return conversation::MessageContentBlock(DocumentContent{"UEQ=", std::move(mime), std::move(name)});
  };
  EXPECT_EQ(format({Message::user().with_content(doc("application/pdf", "a.pdf")),
                    Message::user().with_content(doc("text/plain", std::nullopt)),
                    Message::assistant().with_content(doc("application/pdf", "b.pdf")),
                    Message::user().with_text("").with_error("local only")},
                   false),
            compact(R"([{"content":[{"type":"file","file":{"filename":"a.pdf",
                           "file_data":"data:application/pdf;base64,UEQ="}}],"role":"user"},
                        {"content":"[document (text/plain) not sent: only application/pdf documents can be sent to )"
                    R"(this provider]","role":"user"},
                        {"content":"[document \"b.pdf\" (application/pdf) not sent: documents can only be sent in )"
                    R"(user messages]","role":"assistant"}])"));
}

TEST(DatabricksMessages, ImageFileNamedInTextIsAttachedWithVision) {
  const fakes::TempDir temp{"nuvex-dbreq"};
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  const std::string path = (temp.path() / "shot.png").string();
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string text = "see " + path;
  const std::string text_json = base::to_compact(Json(text));
  const std::vector<Message> messages = {Message::user().with_text(text)};
  EXPECT_EQ(wire(format_messages(messages, ImageWireFormat::OpenAi, "m", true)),
            R"([{"content":[{"type":"text","text":)" + text_json +
                R"(},{"type":"image_url","image_url":{"url":"data:image/png;base64,)" + base::base64_encode(bytes) +
                R"("}}],"role":"user"}])");
  EXPECT_EQ(wire(format_messages(messages, ImageWireFormat::OpenAi, "m", false)),
            R"([{"content":)" + text_json + R"(,"role":"user"}])");
}

}  // namespace
}  // namespace nuvex::formats::databricks
