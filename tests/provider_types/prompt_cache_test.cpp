#include "provider_types/prompt_cache.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace nuvex::provider_types {
namespace {

using base::Json;
using Kind = CacheSemantics::Kind;

Json parse(std::string_view text) { return Json::parse(text); }

const Json kBreakpoint = Json{{"type", "ephemeral"}};

// Indexes of the messages that carry a breakpoint on their last block.
std::vector<std::size_t> marked(const Json& payload) {
  std::vector<std::size_t> out;
  const Json& messages = payload["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json content = messages[i].value("content", Json());
    if (content.is_array() && !content.empty() && content.back().contains("cache_control")) out.push_back(i);
  }
  return out;
}

Json text_message(std::string_view role, std::string_view text) {
  return Json{{"role", role}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

TEST(CacheSemantics, ForModel) {
  struct Case {
    std::string provider;
    std::string model;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"anthropic", "anything", Kind::Explicit},
      {"kimi_code", "k", Kind::Explicit},
      {"minimax", "m", Kind::Explicit},
      {"zai", "glm", Kind::Explicit},
      {"openrouter", "anthropic/claude-sonnet-4", Kind::Explicit},
      {"openrouter", "openai/gpt-4o", Kind::Unspecified},
      {"litellm", "anthropic/claude", Kind::Explicit},
      {"litellm", "Anthropic/claude", Kind::Unspecified},
      {"databricks", "databricks-claude-sonnet", Kind::Explicit},
      {"databricks", "Claude-Opus", Kind::Unspecified},
      {"aws_bedrock", "us.anthropic.claude-3", Kind::Explicit},
      {"gcp_vertex_ai", "gemini-2.5-pro", Kind::Unspecified},
      {"groq", "llama", Kind::Automatic},
      {"fireworks-ai", "x", Kind::Automatic},
      {"custom_deepseek", "deepseek-chat", Kind::Automatic},
      {"openai", "gpt-4o", Kind::Automatic},
      {"openai", "gpt-5", Kind::Unspecified},
      {"azure_openai", "o3-mini", Kind::Unspecified},
      {"github_copilot", "gpt-4.1", Kind::Automatic},
      {"snowflake", "claude", Kind::Unsupported},
      {"sagemaker_tgi", "m", Kind::Unsupported},
      {"Anthropic", "claude", Kind::Unspecified},
      {"ollama", "llama", Kind::Unspecified},
  };
  for (const auto& c : cases) {
    const auto s = CacheSemantics::for_model(c.provider, c.model);
    EXPECT_EQ(s.kind, c.kind) << c.provider << " " << c.model;
    EXPECT_EQ(s.max_breakpoints, 4u);
  }
}

TEST(PromptCache, HasCacheableContent) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"role":"user"})", false},
      {R"({"content":"hi"})", true},
      {R"({"content":" \n\t\u3000"})", false},
      {R"({"content":[]})", false},
      {R"({"content":null})", false},
      {R"({"content":5})", false},
      {R"({"content":[{"type":"image_url","image_url":{"url":"u"}}]})", true},
      {R"({"content":[{"type":"text","text":"x"}]})", true},
      {R"({"content":[{"type":"text","text":"x"},{"type":"text","text":"   "}]})", false},
      {R"({"content":[{"type":"text","text":7}]})", false},
      {R"({"content":[{"type":"text"}]})", false},
      {R"({"content":[{"type":"input_audio","data":"x"}]})", false},
      {R"({"content":[{"text":"x"}]})", false},
      {R"({"content":["x"]})", false},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(has_cacheable_content(parse(message)), expected) << message;
}

TEST(PromptCache, MarkLastContentBlock) {
  Json string_content = parse(R"({"role":"system","content":"be brief","name":"n"})");
  mark_last_content_block(string_content);
  EXPECT_EQ(base::to_compact(string_content),
            R"({"role":"system","content":[{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}],"name":"n"})");

  Json array_content =
      parse(R"({"content":[{"type":"text","text":"a","cache_control":{"type":"old"}},{"type":"text","text":"b","cache_control":5,"x":1}]})");
  mark_last_content_block(array_content);
  EXPECT_EQ(base::to_compact(array_content),
            R"({"content":[{"type":"text","text":"a","cache_control":{"type":"old"}},{"type":"text","text":"b","cache_control":{"type":"ephemeral"},"x":1}]})");

  Json blank = parse(R"({"content":"  "})");
  mark_last_content_block(blank);
  EXPECT_EQ(blank, parse(R"({"content":"  "})"));
}

TEST(PromptCache, CumulativeBlockOffsets) {
  const Json messages = parse(R"([
    {"role":"system","content":"s"},
    {"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
    {"role":"assistant","content":null,"tool_calls":[{},{},{}],"reasoning_content":null},
    {"role":"tool"},
    {"role":"assistant","content":{"odd":true},"tool_calls":"x"}
  ])");
  EXPECT_EQ(cumulative_block_offsets(messages), (std::vector<std::size_t>{1, 3, 7, 7, 7}));
}

TEST(PromptCache, BreakpointSkipsTrailingToolCallOnlyMessage) {
  Json payload = Json::object();
  payload["messages"] = Json::array({text_message("user", "question"), text_message("assistant", "answer"),
                                     parse(R"({"role":"assistant","tool_calls":[{"id":"1"}]})")});
  apply_chat_payload_breakpoints(payload);
  EXPECT_EQ(marked(payload), (std::vector<std::size_t>{1}));
}

TEST(PromptCache, SecondBreakpointOnlyTwentyBlocksBack) {
  // Each message counts one block: offsets run 1..n.
  auto payload_of = [](std::size_t count) {
    Json messages = Json::array();
    for (std::size_t i = 0; i < count; ++i)
      messages.push_back(text_message(i % 2 ? "assistant" : "user", fmt::format("m{}", i)));
    Json payload = Json::object();
    payload["messages"] = std::move(messages);
    return payload;
  };

  Json short_payload = payload_of(20);  // latest offset 20: an earlier mark would need offset 0
  apply_chat_payload_breakpoints(short_payload);
  EXPECT_EQ(marked(short_payload), (std::vector<std::size_t>{19}));

  Json long_payload = payload_of(30);  // latest offset 30: latest earlier message with offset <= 10
  apply_chat_payload_breakpoints(long_payload);
  EXPECT_EQ(marked(long_payload), (std::vector<std::size_t>{9, 29}));

  Json blank_target = payload_of(30);  // offset 10 is blank: the search goes further back
  blank_target["messages"][9]["content"][0]["text"] = " ";
  apply_chat_payload_breakpoints(blank_target);
  EXPECT_EQ(marked(blank_target), (std::vector<std::size_t>{8, 29}));
}

TEST(PromptCache, SystemPromptAndLastToolAreMarked) {
  Json payload = parse(R"({
    "model":"m",
    "messages":[{"role":"system","content":"sys"},{"role":"system","content":"second"},
                {"role":"user","content":"hi"}],
    "tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b"}}]
  })");
  apply_chat_payload_breakpoints(payload);
  EXPECT_EQ(payload["messages"][0]["content"],
            parse(R"([{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_EQ(payload["messages"][1]["content"], "second");
  EXPECT_EQ(payload["messages"][2]["content"][0]["cache_control"], kBreakpoint);
  EXPECT_FALSE(payload["tools"][0]["function"].contains("cache_control"));
  EXPECT_EQ(payload["tools"][1]["function"], parse(R"({"name":"b","cache_control":{"type":"ephemeral"}})"));
  EXPECT_FALSE(payload["tools"][1].contains("cache_control"));
}

TEST(PromptCache, PayloadsWithoutMessagesOrUsableToolsAreLeftAlone) {
  for (std::string_view text : {R"({"tools":[]})", R"({"messages":"x","tools":[{"type":"function"}]})",
                                R"({"tools":[{"function":"f"}]})", R"({"messages":[{"role":"system"}]})", "[]"}) {
    Json payload = parse(text);
    apply_chat_payload_breakpoints(payload);
    EXPECT_EQ(payload, parse(text)) << text;
  }
  Json only_tools = parse(R"({"tools":[{"function":{"name":"t"}}]})");
  apply_chat_payload_breakpoints(only_tools);
  EXPECT_EQ(only_tools["tools"][0]["function"]["cache_control"], kBreakpoint);
}

}  // namespace
}  // namespace nuvex::provider_types
