#include "provider_types/formats/openai_responses_request.hpp"

#include <gtest/gtest.h>

namespace nuvex::formats {
namespace {

using base::Json;
using conversation::DocumentContent;
using conversation::Message;
using provider_types::ModelConfig;

// A configuration taken as given: the name keeps any effort suffix.
ModelConfig config(std::string model, Json params = Json::object()) {
  ModelConfig c;
  c.model_name = std::move(model);
  if (!params.empty()) c.request_params.emplace(params.get_ref<const provider_types::JsonMap&>());
  return c;
}

std::string body(const ModelConfig& c, std::string_view system = "", std::span<const Message> messages = {},
                 std::span<const mcp::Tool> tools = {}) {
  auto r = create_responses_request(c, system, messages, tools);
  EXPECT_TRUE(r) << r.error().message();
  return r ? base::to_compact(*r) : "";
}

mcp::CallToolRequestParams call(std::string name, std::optional<Json> arguments) {
  mcp::CallToolRequestParams p;
  p.name = std::move(name);
  p.arguments = std::move(arguments);
  return p;
}

mcp::CallToolResult result(std::vector<mcp::Content> content) {
  mcp::CallToolResult r;
  r.content = std::move(content);
  return r;
}

const mcp::ImageContent kImage{"iVBOR", "image/png", {}, {}};

TEST(ResponsesRequest, BareBody) {
  EXPECT_EQ(body(config("gpt-4o")), R"({"model":"gpt-4o","input":[],"store":false})");
  EXPECT_EQ(body(config("gpt-4o"), " "), R"({"model":"gpt-4o","input":[{"type":"message","role":"system","content":[)"
                                         R"({"type":"input_text","text":" "}]}],"store":false})");
}

TEST(ResponsesRequest, ConversationBecomesInputItems) {
  Message hidden = Message::user().with_text("not for the model");
  hidden.metadata.agent_visible = false;
  const std::vector<Message> messages = {
      hidden,
      Message::user()
          .with_text("Look")
          .with_text("")
          .with_image(kImage.data, kImage.mime_type)
          .with_content(DocumentContent{"JVBER", "application/pdf", std::nullopt})
          .with_content(DocumentContent{"JVBER", "Application/PDF", "a.pdf"})
          .with_tool_request("ignored", call("f", std::nullopt)),
      Message::assistant()
          .with_thinking("hmm", "sig")
          .with_redacted_thinking("opaque")
          .with_text("First")
          .with_tool_request("call_1", call("server.read/file", Json::parse(R"({"z":1,"a":[true]})")))
          .with_tool_request("call_2", call("clock", std::nullopt))
          .with_tool_request("call_3", std::unexpected(mcp::ErrorData{-32602, "bad args", {}}))
          .with_text("Second")
          .with_content(DocumentContent{"eA==", "text/plain", std::nullopt}),
      Message::user()
          .with_tool_response(
              "call_1", result({mcp::TextContent{"line", {}, {}}, kImage, mcp::AudioContent{"AA", "audio/wav", {}, {}},
                                mcp::EmbeddedResource{mcp::TextResourceContents{"file:///x", {}, "res", {}}, {}, {}},
                                mcp::ResourceLink{"file:///y", "y", {}, {}, {}, {}, {}, {}, {}}}))
          .with_tool_response("call_2", result({}))
          .with_tool_response("call_3", std::unexpected(mcp::ErrorData{-32603, "boom", {}})),
  };
  mcp::Tool tool;
  tool.name = "server.read/file";
  tool.input_schema = Json::parse(R"({"type":"object","properties":{"p":{"type":"string"}}})");
  mcp::Tool described;
  described.name = "clock";
  described.description = "Tells the time";
  const std::vector<mcp::Tool> tools = {tool, described};

  ModelConfig c = config("gpt-4o");
  c.temperature = 0.7f;
  c.max_tokens = 1000;
  EXPECT_EQ(
      body(c, "Be brief.", messages, tools),
      R"({"model":"gpt-4o","input":[)"
      R"({"type":"message","role":"system","content":[{"type":"input_text","text":"Be brief."}]},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Look"},)"
      R"({"type":"input_text","text":"[image omitted: model does not support vision]"},)"
      R"({"filename":"document.pdf","file_data":"data:application/pdf;base64,JVBER","type":"input_file"},)"
      R"({"type":"input_text","text":"[document \"a.pdf\" (Application/PDF) not sent: )"
      R"(only application/pdf documents can be sent to this provider]"}]},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"First","annotations":[]}]},)"
      R"({"type":"function_call","call_id":"call_1","name":"server_read_file","arguments":"{\"z\":1,\"a\":[true]}"},)"
      R"({"type":"function_call","call_id":"call_2","name":"clock","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"call_3","output":"Error: bad args"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Second","annotations":[]},)"
      R"({"type":"output_text","text":"[document (text/plain) not sent: )"
      R"(documents can only be sent in user messages]","annotations":[]}]},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"line\n)"
      R"([image omitted: model does not support vision]\n[Audio content]\nres\n[Resource link]"},)"
      R"({"type":"function_call_output","call_id":"call_2","output":""},)"
      R"({"type":"function_call_output","call_id":"call_3","output":"Error: boom"}],)"
      R"("store":false,"tools":[)"
      R"({"type":"function","name":"server.read/file","description":null,)"
      R"("parameters":{"type":"object","properties":{"p":{"type":"string"}}},"strict":false},)"
      R"({"type":"function","name":"clock","description":"Tells the time","parameters":{},"strict":false}],)"
      R"("temperature":0.699999988079071,"max_output_tokens":1000})");
}

TEST(ResponsesRequest, ImagesWhenTheModelSeesThem) {
  const std::vector<Message> messages = {
      Message::assistant().with_image(kImage.data, kImage.mime_type),
      Message::user().with_tool_response("c", result({kImage, mcp::TextContent{"caption", {}, {}}})),
  };
  ModelConfig c = config("gpt-4o");
  c.supports_vision = true;
  EXPECT_EQ(body(c, "", messages), R"({"model":"gpt-4o","input":[)"
                                   R"({"type":"message","role":"assistant","content":[)"
                                   R"({"type":"input_image","image_url":"data:image/png;base64,iVBOR"}]},)"
                                   R"({"type":"function_call_output","call_id":"c","output":[)"
                                   R"({"type":"input_image","image_url":"data:image/png;base64,iVBOR"},)"
                                   R"({"type":"input_text","text":"caption"}]}],"store":false})");
}

TEST(ResponsesRequest, EffortTemperatureAndStore) {
  struct Case {
    std::string model;
    Json params;
    std::string expected;  // the body after "input":[]
  };
  const std::vector<Case> cases = {
      {"gpt-5-high",
       {{"thinking_effort", "low"}},
       R"("model":"gpt-5","store":false,"reasoning":{"effort":"high","summary":"auto"})"},
      {"gpt-5-none", Json::object(), R"("model":"gpt-5","store":false,"reasoning":{"effort":"none","summary":"auto"})"},
      {"gpt-5-pro-NONE", Json::object(),
       R"("model":"gpt-5-pro","store":false,"reasoning":{"effort":"none","summary":"auto"})"},
      {"gpt-5-xhigh", Json::object(),
       R"("model":"gpt-5","store":false,"reasoning":{"effort":"high","summary":"auto"})"},
      {"gpt-5.4-xhigh", Json::object(),
       R"("model":"gpt-5.4","store":false,"reasoning":{"effort":"xhigh","summary":"auto"})"},
      {"gpt-5",
       {{"thinking_effort", "off"}},
       R"("model":"gpt-5","store":false,"reasoning":{"effort":"low","summary":"auto"})"},
      {"gpt-5-pro", {{"thinking_effort", "off"}}, R"("model":"gpt-5-pro","store":false)"},
      {"gpt-5", Json::object(), R"("model":"gpt-5","store":false)"},
      {"o3", {{"store", true}}, R"("model":"o3","store":true)"},
      {"gpt-4o",
       {{"thinking_effort", "high"}, {"store", "true"}},
       R"("model":"gpt-4o","store":false,"temperature":0.5)"},
  };
  for (const auto& c : cases) {
    ModelConfig cfg = config(c.model, c.params);
    cfg.temperature = 0.5f;
    std::string expected = "{" + c.expected + "}";
    expected.insert(expected.find(",\"store\""), R"(,"input":[])");
    EXPECT_EQ(body(cfg), expected) << c.model;
  }

  // The name sent and the name analysed are separate.
  const auto r = create_responses_request_for_model(config("deployment-7"), "deployment-7", "o4-mini-low", "", {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(base::to_compact(*r),
            R"({"model":"deployment-7","input":[],"store":false,"reasoning":{"effort":"low","summary":"auto"}})");
}

TEST(ResponsesRequest, ReasoningMode) {
  struct Case {
    std::string model;
    std::string mode;
    std::string expected;  // the "reasoning" value, or the error
  };
  const std::vector<Case> cases = {
      {"gpt-5.6-mini", "PRO", R"({"mode":"pro"})"},
      {"openai/gpt-5.6", "standard", R"({"mode":"standard"})"},
      {"gpt-5-6-high", "pro", R"({"effort":"high","summary":"auto","mode":"pro"})"},
      {"gpt-5.61", "pro", "reasoning_mode is only supported for GPT-5.6 models"},
      {"xgpt-5.6", "pro", "reasoning_mode is only supported for GPT-5.6 models"},
      {"gpt-4o", "pro", "reasoning_mode is only supported for GPT-5.6 models"},
      {"gpt-5.6", "fast", "Invalid reasoning_mode 'fast'. Supported values are: standard, pro"},
      {"gpt-4o", "Fast", "Invalid reasoning_mode 'Fast'. Supported values are: standard, pro"},
  };
  for (const auto& c : cases) {
    const auto r = create_responses_request(config(c.model, {{"reasoning_mode", c.mode}}), "", {}, {});
    if (c.expected.starts_with("{")) {
      ASSERT_TRUE(r) << c.model << ": " << r.error().message();
      EXPECT_EQ(base::to_compact(r->at("reasoning")), c.expected) << c.model;
    } else {
      ASSERT_FALSE(r) << c.model;
      EXPECT_EQ(r.error().message(), c.expected) << c.model;
    }
  }
  // A mode that is not text is no mode.
  EXPECT_EQ(body(config("gpt-4o", {{"reasoning_mode", 1}})), R"({"model":"gpt-4o","input":[],"store":false})");
}

}  // namespace
}  // namespace nuvex::formats
