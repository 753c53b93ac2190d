#include "providers/codex_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::providers::chatgpt_codex {
namespace {

using base::Json;
using conversation::Message;
using provider_types::ModelConfig;

conversation::ToolCall call(std::string name, std::optional<Json> arguments) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return params;
}

conversation::ToolResult result(std::vector<mcp::Content> content) {
  mcp::CallToolResult r;
  r.content = std::move(content);
  return r;
}

std::string body(const ModelConfig& config, const std::vector<Message>& messages = {},
                 const std::vector<mcp::Tool>& tools = {}) {
  auto got = create_codex_request(config, "Be brief.", messages, tools);
  EXPECT_TRUE(got) << got.error().message();
  return got ? base::to_compact(*got) : "";
}

TEST(CodexRequest, TheConversationBecomesFlatInputItems) {
  fakes::SettingsRoot root;
  const mcp::ImageContent image{"iVBOR", "image/png", {}, {}};
  const std::vector<Message> messages = {
      Message::user().with_text("Look").with_text("").with_image(image.data, image.mime_type),
      Message::user().with_text(""),
      Message::assistant()
          .with_thinking("hmm", "sig")
          .with_text("First")
          .with_tool_request("c1", call("read", Json::parse(R"({"z":1,"a":[true]})")))
          .with_tool_request("c2", call("clock", std::nullopt))
          .with_tool_request("c3", std::unexpected(mcp::ErrorData{-32602, "bad args", {}}))
          .with_text("Second"),
      Message::user()
          .with_tool_response("c1", result({mcp::TextContent{"a", {}, {}}, image, mcp::TextContent{"b", {}, {}}}))
          .with_tool_response("c2", result({image}))
          .with_tool_response("c3", std::unexpected(mcp::ErrorData{-32603, "boom", {}})),
  };
  mcp::Tool tool;
  tool.name = "read";
  tool.input_schema = Json::parse(R"({"type":"object"})");
  mcp::Tool described;
  described.name = "clock";
  described.description = "Tells the time";
  EXPECT_EQ(body(ModelConfig("gpt-5.5"), messages, {tool, described}),
            R"({"model":"gpt-5.5","input":[)"
            R"({"role":"user","content":[{"type":"input_text","text":"Look"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,iVBOR"}]},)"
            R"({"role":"assistant","content":[{"type":"output_text","text":"First"}]},)"
            R"({"type":"function_call","call_id":"c1","name":"read","arguments":"{\"z\":1,\"a\":[true]}"},)"
            R"({"type":"function_call","call_id":"c2","name":"clock","arguments":"{}"},)"
            R"({"role":"assistant","content":[{"type":"output_text","text":"Second"}]},)"
            R"({"type":"function_call_output","call_id":"c1","output":"a\nb"},)"
            R"({"type":"function_call_output","call_id":"c3","output":"Error: boom"}],)"
            R"("store":false,"instructions":"Be brief.","tools":[)"
            R"({"type":"function","name":"read","description":null,"parameters":{"type":"object"}},)"
            R"({"type":"function","name":"clock","description":"Tells the time","parameters":{}}],)"
            R"("tool_choice":"auto","parallel_tool_calls":true,"reasoning":{"effort":"medium"}})");
  EXPECT_EQ(body(ModelConfig("o")), R"({"model":"o","input":[],"store":false,"instructions":"Be brief.",)"
                                    R"("reasoning":{"effort":"medium"}})");
}

TEST(CodexRequest, TheEffortIsTheFirstLevelTheModelOffers) {
  struct Case {
    const char* model;
    const char* thinking;  // null: not set
    const char* setting;   // null: not set
    const char* effort;
  };
  const Case cases[] = {
      {"gpt-5.6", "off", nullptr, "none"},       {"gpt-5.6-luna", "off", nullptr, "none"},
      {"gpt-5.5", "off", nullptr, "low"},        {"custom", "off", nullptr, "low"},
      {"gpt-5.4", "max", nullptr, "xhigh"},      {"gpt-5.6-sol", "max", nullptr, "xhigh"},
      {"custom", "max", nullptr, "high"},        {"custom", "low", nullptr, "medium"},
      {"gpt-5.5", "high", nullptr, "high"},      {"GPT-5.5", "low", nullptr, "medium"},
      {"gpt-5.5-mini", "low", nullptr, "medium"}, {"gpt-5.5", "bogus", nullptr, "medium"},
      {"gpt-5.5", nullptr, "xhigh", "xhigh"},    {"custom", nullptr, "xhigh", "medium"},
      {"gpt-5.5", nullptr, "High", "medium"},    {"gpt-5.6", nullptr, "none", "none"},
      {"gpt-5.6", "low", "xhigh", "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.model, c.thinking ? c.thinking : "-", c.setting ? c.setting : "-"));
    fakes::SettingsRoot root;
    testing::ScopedEnv setting("CHATGPT_CODEX_REASONING_EFFORT", c.setting);
    ModelConfig config(c.model);
    if (c.thinking) config = std::move(config).with_merged_request_params({{"thinking_effort", c.thinking}});
    auto got = create_codex_request(config, "", {}, {});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["reasoning"], (Json{{"effort", c.effort}}));
  }
}

}  // namespace
}  // namespace nuvex::providers::chatgpt_codex
