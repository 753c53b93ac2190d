#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/formats/bedrock.hpp"
#include "provider_types/formats/bedrock_stream.hpp"
#include "providers/bedrock/model_table.hpp"
#include "providers/bedrock_context_limits.hpp"

namespace nuvex::formats::bedrock {
namespace {

using base::Json;
using conversation::Message;
using conversation::MessageContentBlock;

std::string error_of(const base::Result<Json>& r) { return r ? "<ok>" : r.error().message(); }

TEST(BedrockModelTable, RowsAreFoundByNameEffortSuffixOrPrefix) {
  using providers::bedrock::find_model_row;
  const std::pair<const char*, const char*> cases[] = {
      {"openai.gpt-5.5", "openai.gpt-5.5"},        {"gpt-5.5", "openai.gpt-5.5"},
      {"gpt-5.5-high", "openai.gpt-5.5"},          {"openai.gpt-5.4-low", "openai.gpt-5.4"},
      {"google.gemma-4-e2b", "google.gemma-4-e2b"}, {"us.anthropic.claude-opus-4-20250514-v1:0", "us.anthropic.claude-opus-4-20250514-v1:0"},
  };
  for (const auto& [name, row] : cases) {
    const auto* found = find_model_row(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->name, row) << name;
  }
  EXPECT_EQ(find_model_row("amazon.nova-pro-v1:0"), nullptr);
  EXPECT_EQ(find_model_row("OPENAI.GPT-5.5"), nullptr);
}

TEST(BedrockModelTable, LocalContextLimitFoldsOnlyAsciiCase) {
  using providers::bedrock::local_context_limit;
  EXPECT_EQ(local_context_limit("google.gemma-4-31b"), 262144u);
  EXPECT_EQ(local_context_limit("Google.GEMMA-4-26B-a4b"), 262144u);
  EXPECT_EQ(local_context_limit("google.gemma-4-e2b"), std::nullopt);
  EXPECT_EQ(local_context_limit("google.gemma-4-31b-x"), std::nullopt);
  EXPECT_EQ(local_context_limit(""), std::nullopt);
}

TEST(BedrockModelTable, RetrySettingsFallBackToDefaults) {
  std::map<std::string, std::string, std::less<>> values{{"BEDROCK_MAX_RETRIES", "lots"},
                                                         {"BEDROCK_BACKOFF_MULTIPLIER", "0.5"},
                                                         {"BEDROCK_MAX_RETRY_INTERVAL_MS", "10"}};
  providers::ProviderSettings settings;
  settings.param = [&](std::string_view key) -> config::ConfigResult<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::unexpected(config::ConfigError::not_found(std::string(key)));
    return it->second;
  };
  auto c = providers::bedrock::load_retry_config(settings);
  EXPECT_EQ(c.max_retries, 6u);
  EXPECT_EQ(c.initial_retry_interval_ms, 2000u);
  EXPECT_EQ(c.backoff_multiplier, 0.5);
  EXPECT_EQ(c.max_retry_interval_ms, 10u);
  EXPECT_FALSE(c.request_failed_is_final);
  values["BEDROCK_MAX_RETRIES"] = "0";
  EXPECT_EQ(providers::bedrock::load_retry_config(settings).max_retries, 0u);
}

TEST(BedrockConvert, ToolSchemasGetATypeAndRefuseKeysThatCollideAfterCleaning) {
  mcp::Tool tool{.name = "t", .description = "d\U000E0041", .input_schema = Json{{"properties", Json::object()}}};
  auto spec = to_bedrock_tool(tool);
  ASSERT_TRUE(spec);
  EXPECT_EQ((*spec)["toolSpec"]["inputSchema"]["json"].dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ((*spec)["toolSpec"]["description"], "d");
  tool.input_schema = Json{{"type", "array"}};
  EXPECT_EQ((*to_bedrock_tool(tool))["toolSpec"]["inputSchema"]["json"]["type"], "array");
  tool.input_schema = Json{{"a", 1}, {"a\U000E0041", 2}};
  EXPECT_EQ(error_of(to_bedrock_tool(tool)), "JSON contains a duplicate key after Unicode tag sanitization");
}

TEST(BedrockConvert, BlocksToConverse) {
  struct Case {
    const char* name;
    MessageContentBlock block;
    const char* expected;  // compact JSON, or the error text
  };
  mcp::ResourceLink link;
  link.uri = "file:///r";
  link.name = "r";
  mcp::CallToolResult result;
  result.is_error = true;
  result.content = {mcp::TextContent{"out", {}, {}},
                    mcp::EmbeddedResource{mcp::TextResourceContents{"file:///a/notes.md", {}, "# hi", {}}, {}, {}},
                    mcp::EmbeddedResource{mcp::TextResourceContents{"file:///a/notes.tar.md", {}, "x", {}}, {}, {}},
                    link};
  const Case cases[] = {
      {"thinking without signature", MessageContentBlock::thinking("t", ""),
       R"({"reasoningContent":{"reasoningText":{"text":"t"}}})"},
      {"redacted not base64", conversation::RedactedThinkingContent{"***"}, R"({"text":""})"},
      {"jpg", mcp::ImageContent{"aGk=", "image/jpg", {}, {}}, R"({"image":{"format":"jpeg","source":{"bytes":"aGk="}}})"},
      {"upper-case jpeg", mcp::ImageContent{"aGk=", "image/JPEG", {}, {}},
       "Unsupported image format: image/JPEG. Bedrock supports png, jpeg, gif, webp"},
      {"bad image data", mcp::ImageContent{"***", "image/png", {}, {}}, "Failed to decode base64 image data: Invalid input"},
      {"tool error", conversation::ToolResponse{"tu1", std::unexpected(mcp::ErrorData{-32000, "boom", Json{{"k", 1}}}), {}},
       R"j({"toolResult":{"toolUseId":"tu1","content":[{"text":"The tool call returned the following error:\n-32000: boom({\"k\":1})"}],"status":"error"}})j"},
      {"tool result", conversation::ToolResponse{"tu1", result, {}},
       R"({"toolResult":{"toolUseId":"tu1","content":[{"text":"out"},{"document":{"format":"md","name":"tu1-notes","source":{"bytes":"IyBoaQ=="}}},{"text":"x"},{"text":"[Resource link]"}],"status":"success"}})"},
      {"unparseable call", conversation::ToolRequest{"c1", std::unexpected(mcp::ErrorData{-32602, "bad", {}}), {}, {}},
       R"({"toolUse":{"toolUseId":"c1","name":"unparseable_tool_call","input":{}}})"},
      {"document", conversation::DocumentContent{"", "application/pdf", "r.pdf"},
       R"({"text":"[document \"r.pdf\" (application/pdf) not sent: this provider does not accept document input]"})"},
      {"error block", conversation::ErrorContent{conversation::MessageErrorKind::Other, "x"},
       "Error content should not get passed to the provider"},
  };
  for (const auto& c : cases) {
    auto got = to_bedrock_message_content(c.block);
    EXPECT_EQ(got ? got->dump() : got.error().message(), c.expected) << c.name;
  }
}

TEST(BedrockConvert, ReasoningSignedByAnotherModelIsLeftOut) {
  auto message = Message::assistant()
                     .with_thinking("signed", "sig")
                     .with_thinking("plain", "")
                     .with_redacted_thinking("aGk=")
                     .with_inference({"aws_bedrock", "m1", std::nullopt, std::nullopt});
  auto for_m2 = to_bedrock_message_with_caching(message, false, "m2");
  ASSERT_TRUE(for_m2);
  EXPECT_EQ((*for_m2)["content"].dump(), R"([{"reasoningContent":{"reasoningText":{"text":"plain"}}}])");
  EXPECT_EQ((*to_bedrock_message_with_caching(message, true, "m1"))["content"].size(), 4u);
  message.metadata.inference.reset();
  EXPECT_EQ((*to_bedrock_message_with_caching(message, false, "m2"))["content"].size(), 3u);
}

TEST(BedrockConvert, ReplyBlocksBackToMessages) {
  auto message = from_bedrock_message(Json::parse(R"({"role":"assistant","content":[
      {"text":"a"},{"cachePoint":{"type":"default"}},
      {"reasoningContent":{"reasoningText":{"text":"why"}}},
      {"toolUse":{"toolUseId":"u1","name":"n","input":[1]}},
      {"toolResult":{"toolUseId":"u2","content":[],"status":"success"}},
      {"toolResult":{"toolUseId":"u3","content":[{"json":{}}],"status":"success"}}]})"));
  ASSERT_TRUE(message) << message.error().message();
  ASSERT_EQ(message->content.size(), 5u);
  EXPECT_EQ(message->content[1].as<conversation::ThinkingContent>()->signature, "");
  EXPECT_EQ(message->content[2].as<conversation::ToolRequest>()->tool_call->arguments, Json::object());
  EXPECT_EQ(message->content[3].as<conversation::ToolResponse>()->tool_result.error().message,
            "Empty content for tool use from Bedrock");
  EXPECT_EQ(message->content[4].as<conversation::ToolResponse>()->tool_result.error().message,
            "Unsupported tool result from Bedrock");
  EXPECT_EQ(from_bedrock_message(Json::parse(R"({"role":"system","content":[]})")).error().message(),
            "Unknown role from Bedrock");
  EXPECT_EQ(from_bedrock_content_block(Json::parse(R"({"image":{}})")).error().message(),
            "Unsupported Bedrock content block type: Image");
  auto dup = from_bedrock_content_block(Json::parse("{\"toolUse\":{\"toolUseId\":\"u\",\"name\":\"n\",\"input\":{\"a\":1,\"a\xF3\xA0\x81\x81\":2}}}"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->as<conversation::ToolRequest>()->tool_call.error().code, -32602);
}

TEST(BedrockConvert, AnthropicIdsAndThinkingBudget) {
  provider_types::ModelConfig config("us.anthropic.claude-sonnet-4-5-20250929-v1:0");
  EXPECT_EQ(bedrock_anthropic_model_config(config)->model_name, "anthropic.claude-sonnet-4-5-20250929");
  EXPECT_FALSE(bedrock_anthropic_model_config(provider_types::ModelConfig("amazon.nova-pro-v1:0")));
  EXPECT_FALSE(bedrock_anthropic_thinking_fields(provider_types::ModelConfig("amazon.nova-pro-v1:0")));
  config.max_tokens = 100;
  EXPECT_EQ(bedrock_inference_config(config).dump(), R"({"maxTokens":100})");
}

Message only(const std::vector<Message>& messages) {
  EXPECT_EQ(messages.size(), 1u);
  return messages.empty() ? Message::assistant() : messages[0];
}

TEST(BedrockStreamEvents, TextReasoningAndToolBlocks) {
  StreamBlockState state;
  auto ev = [&](const char* type, const char* payload) {
    return process_stream_event({type, Json::parse(payload)}, state, "msg_1");
  };
  EXPECT_EQ(only(ev("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hel"}})").messages).as_concat_text(), "Hel");
  EXPECT_TRUE(ev("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":""}})").messages.empty());
  for (const char* d : {R"({"text":"a"})", R"({"signature":"s1"})", R"({"text":"b"})", R"({"signature":"s2"})"})
    ev("contentBlockDelta", fmt::format(R"({{"contentBlockIndex":3,"delta":{{"reasoningContent":{}}}}})", d).c_str());
  auto thinking = only(ev("contentBlockStop", R"({"contentBlockIndex":3})").messages);
  EXPECT_EQ(thinking.id, "msg_1");
  EXPECT_EQ(*thinking.content[0].as<conversation::ThinkingContent>(), (conversation::ThinkingContent{"ab", "s1s2"}));

  ev("contentBlockStart", R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"t1","name":"shell"}}})");
  ev("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"cmd\":"}}})");
  ev("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"\"ls\"}"}}})");
  auto tool = only(ev("contentBlockStop", R"({"contentBlockIndex":1})").messages);
  EXPECT_EQ(tool.content[0].as<conversation::ToolRequest>()->tool_call->arguments, Json({{"cmd", "ls"}}));

  ev("contentBlockStart", R"({"contentBlockIndex":2,"start":{"toolUse":{"toolUseId":"t2","name":"n"}}})");
  ev("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"   "}}})");
  EXPECT_EQ(only(ev("contentBlockStop", R"({"contentBlockIndex":2})").messages)
                .content[0].as<conversation::ToolRequest>()->tool_call->arguments,
            Json::object());

  auto usage = ev("metadata", R"({"usage":{"inputTokens":10,"cacheReadInputTokens":90,"cacheWriteInputTokens":5,"outputTokens":7,"totalTokens":112}})");
  ASSERT_TRUE(usage.usage);
  EXPECT_EQ(usage.usage->input_tokens, 105);
  EXPECT_EQ(usage.usage->total_tokens, 112);
  EXPECT_EQ(usage.usage->cache_read_input_tokens, 90);
  EXPECT_EQ(usage_from_bedrock(Json::parse(R"({"inputTokens":2147483600,"cacheReadInputTokens":100})")).input_tokens,
            2147483647);
}

TEST(BedrockStreamEvents, OpenToolBlocksAreFlushedInIndexOrderWithTheirTail) {
  StreamBlockState state;
  std::string input = "{\"text\":\"";
  for (int i = 0; i < 91; ++i) input += "\xC3\xA9";  // 100 characters, 91 of them two bytes long
  state.tool_blocks[5] = {"t5", "n", input};
  state.tool_blocks[2] = {"t2", "n", ""};
  auto flushed = flush_incomplete_tool_blocks(state, true, "msg_1");
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_TRUE(state.tool_blocks.empty());
  EXPECT_EQ(flushed[0].content[0].as<conversation::ToolRequest>()->id, "t2");
  const auto& error = flushed[1].content[0].as<conversation::ToolRequest>()->tool_call.error();
  EXPECT_EQ(error.code, -32602);
  EXPECT_TRUE(error.message.starts_with("The model's response was truncated because it reached the output token limit"));
  const std::size_t chars = 100;
  const std::string tail = input.substr(input.size() - 2 * 80);
  EXPECT_TRUE(error.message.ends_with(fmt::format("\nReceived {} characters of arguments; cut off at: \u2026{}", chars, tail)))
      << error.message;
  state.tool_blocks[0] = {"t0", "n", ""};
  EXPECT_TRUE(flush_incomplete_tool_blocks(state, false, "m")[0].content[0].as<conversation::ToolRequest>()
                  ->tool_call.error().message.starts_with("A tool call was not completed before the stream ended."));
}

}  // namespace
}  // namespace nuvex::formats::bedrock
