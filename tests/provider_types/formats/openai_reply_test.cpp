#include "provider_types/formats/openai_reply.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats::openai {
namespace {

using conversation::CostSource;
using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using conversation::ToolRequest;
using conversation::Usage;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// The message as compact JSON without its creation time.
std::string shown(const Message& m) {
  Json j = to_json(m);
  j.erase("created");
  return base::to_compact(j);
}

Message assistant(std::vector<MessageContentBlock> blocks, bool limit = false) {
  Message m = Message::assistant();
  m.content = std::move(blocks);
  m.metadata.output_token_limit_reached = limit;
  return m;
}

MessageContentBlock call(std::string id, std::string name, Json args, std::optional<Json> metadata = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(args);
  return ToolRequest{std::move(id), params, std::move(metadata), std::nullopt};
}

MessageContentBlock failed_call(std::string id, std::int32_t code, std::string text,
                                std::optional<Json> metadata = std::nullopt) {
  return ToolRequest{std::move(id), std::unexpected(mcp::ErrorData{code, std::move(text), std::nullopt}),
                     std::move(metadata), std::nullopt};
}

std::string reply_with(std::string_view message, std::string_view finish = "null") {
  return fmt::format(R"({{"id":"r","choices":[{{"index":0,"message":{},"finish_reason":{}}}]}})", message, finish);
}

TEST(OpenAiReply, ResponseToMessage) {
  const std::string empty_name = "The provided function name was empty; a tool call must name a tool";
  const std::string cut_off =
      "Tool arguments for shell (id c1) were truncated because the model reached its output token limit";
  struct Case {
    std::string name;
    std::string reply;
    Message expected;
  };
  const std::vector<Case> cases = {
      {"native reasoning replaces tagged thinking",
       reply_with(R"({"role":"assistant","reasoning_content":"plan","content":"<think>inline</think>Answer"})"),
       assistant({MessageContentBlock::thinking("plan", ""), MessageContentBlock::text("Answer")})},
      {"tagged thinking without native reasoning",
       reply_with(R"({"content":"<think>inline</think>Answer","reasoning":""})"),
       assistant({MessageContentBlock::thinking("inline", ""), MessageContentBlock::text("Answer")})},
      {"a null reasoning_content still wins over reasoning",
       reply_with(R"({"reasoning_content":null,"reasoning":"ignored","content":"Hi"})"),
       assistant({MessageContentBlock::text("Hi")})},
      {"reasoning alone", reply_with(R"({"reasoning":"r","content":null})"),
       assistant({MessageContentBlock::thinking("r", "")})},
      {"content parts give no text", reply_with(R"({"content":[{"type":"text","text":"x"}]})"), assistant({})},
      {"null message", reply_with("null"), assistant({})},
      {"tool calls in order with their extra fields",
       reply_with(R"({"content":"Running","tool_calls":[)"
                  R"({"id":"c1","type":"function","index":0,"function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"},"extra_content":{"sig":"s"},"z":1},)"
                  R"({"id":"c2","function":{"name":"noargs"}},)"
                  R"({"id":"c3","function":{"name":"emptyargs","arguments":""}},)"
                  R"({"id":"c4","function":{"arguments":"{}"}},)"
                  R"({"id":"c5","function":{"name":"list","arguments":"[1, 2]"}},)"
                  R"({"id":"c6","function":{"name":"num","arguments":"42"}},)"
                  R"("not an object"]})"),
       assistant({MessageContentBlock::text("Running"),
                  call("c1", "shell", {{"cmd", "ls"}}, Json{{"extra_content", {{"sig", "s"}}}, {"z", 1}}),
                  call("c2", "noargs", Json::object()), call("c3", "emptyargs", Json::object()),
                  failed_call("c4", -32600, empty_name),
                  failed_call("c5", -32602,
                              "Tool arguments for list (id c5) must be a JSON object, got an array. Raw arguments: "
                              "'[1, 2]'"),
                  failed_call("c6", -32602,
                              "Tool arguments for num (id c6) must be a JSON object, got a number. Raw arguments: "
                              "'42'"),
                  failed_call("", -32600, empty_name)})},
      {"length cut turns even complete calls into truncation errors",
       reply_with(R"({"tool_calls":[{"id":"c1","function":{"name":"shell","arguments":"{}"}},7]})", R"("length")"),
       assistant({failed_call("c1", -32602, cut_off),
                  failed_call("", -32602,
                              "Tool arguments for  (id ) were truncated because the model reached its output "
                              "token limit")},
                 true)},
      {"length cut of a text reply", reply_with(R"({"content":"Once"})", R"("length")"),
       assistant({MessageContentBlock::text("Once")}, true)},
  };
  for (const auto& c : cases) {
    auto got = response_to_message(parse(c.reply));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(shown(*got), shown(c.expected)) << c.name;
    EXPECT_EQ(got->role, mcp::Role::Assistant);
    EXPECT_GT(got->created, 0);
  }
}

TEST(OpenAiReply, CutOffArgumentsAreReportedNotRun) {
  const std::string cut = R"({"path": "/tmp/a.txt", "content": "hello wor)";
  ASSERT_FALSE(provider_types::json::parse_tool_arguments(cut));
  auto got = response_to_message(
      parse(reply_with(fmt::format(R"({{"tool_calls":[{{"id":"c","function":{{"name":"write","arguments":{}}}}}]}})",
                                   base::to_compact(Json(cut))))));
  ASSERT_TRUE(got);
  EXPECT_EQ(shown(*got),
            shown(assistant({failed_call("c", -32602, provider_types::json::truncation_error_message(cut).value())})));
}

TEST(OpenAiReply, NoMessageIsAnError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"choices":[]})", "No message in API response. This may indicate a quota limit or other restriction."},
      {R"({"choices":[{"finish_reason":"stop"}]})",
       "No message in API response. This may indicate a quota limit or other restriction."},
      {R"({"error":{"message":"Rate limited"}})", "API error: Rate limited"},
      {R"({"choices":[],"error":{"message":{"text":"x"}}})", "API error: Unknown error"},
      {R"({"error":null})", "API error: Unknown error"},
      {R"([1])", "No message in API response. This may indicate a quota limit or other restriction."},
  };
  for (const auto& [reply, text] : cases) {
    auto got = response_to_message(parse(reply));
    ASSERT_FALSE(got) << reply;
    EXPECT_EQ(got.error().message(), text) << reply;
  }
}

TEST(OpenAiReply, GetUsage) {
  constexpr auto absent = std::nullopt;
  const std::vector<std::pair<std::string, Usage>> cases = {
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":99})", {10, 5, 99, absent, absent}},
      {R"({"prompt_eval_count":7,"eval_count":3})", {7, 3, 10, absent, absent}},
      {R"({"prompt_tokens":10.5,"completion_tokens":"5"})", {absent, absent, absent, absent, absent}},
      {R"({"prompt_tokens":null,"prompt_eval_count":4})", {4, absent, 4, absent, absent}},
      {R"({"prompt_tokens":2147483647,"completion_tokens":1})", {2147483647, 1, 2147483647, absent, absent}},
      {R"({"prompt_tokens":-2147483648,"completion_tokens":-1})",
       {std::numeric_limits<std::int32_t>::min(), -1, std::numeric_limits<std::int32_t>::min(), absent, absent}},
      // Wider counts keep their low 32 bits; beyond 64 bits they are absent.
      {R"({"prompt_tokens":4294967297,"completion_tokens":18446744073709551615})", {1, absent, 1, absent, absent}},
      {R"({"completion_tokens":6})", {absent, 6, 6, absent, absent}},
      {R"({"cache_read_input_tokens":3,"cache_creation_input_tokens":2,)"
       R"("prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":20}})",
       {absent, absent, absent, 3, 2}},
      {R"({"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":20}})", {absent, absent, absent, 30, 20}},
      {R"({"id":"r","usage":{"prompt_tokens":1,"completion_tokens":2}})", {1, 2, 3, absent, absent}},
      {R"({"usage":5,"prompt_tokens":8})", {8, absent, 8, absent, absent}},
      {R"(null)", {}},
      {R"({"unrelated":1})", {}},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(get_usage(parse(value)), expected) << value;
}

TEST(OpenAiReply, GetCost) {
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {parse(R"({"cost":3})"), 3.0},
      {parse(R"({"cost":0.0125})"), 0.0125},
      {parse(R"({"cost":0})"), 0.0},
      {parse(R"({"cost":-0.5})"), std::nullopt},
      {parse(R"({"cost":-1})"), std::nullopt},
      {parse(R"({"cost":"1"})"), std::nullopt},
      {parse(R"({"cost":null})"), std::nullopt},
      {parse(R"({})"), std::nullopt},
      {Json{{"cost", std::numeric_limits<double>::infinity()}}, std::nullopt},
      {Json{{"cost", std::numeric_limits<double>::quiet_NaN()}}, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(get_cost(value), expected) << base::to_compact(value);
}

TEST(OpenAiReply, RecordResponseMetadata) {
  ProviderUsage usage("m", Usage{});
  usage.response_id = "old";
  usage.finish_reasons = std::vector<std::string>{"earlier"};

  record_response_metadata(usage, parse(R"({"choices":[{"index":0},{"finish_reason":null}]})"));
  EXPECT_EQ(usage.response_id, std::nullopt);
  EXPECT_EQ(usage.finish_reasons, std::vector<std::string>{"earlier"});

  record_response_metadata(
      usage, parse(R"({"id":"resp","choices":[{"finish_reason":"stop"},{"finish_reason":7},{"finish_reason":"length"}]})"));
  EXPECT_EQ(usage.response_id, "resp");
  EXPECT_EQ(usage.finish_reasons, (std::vector<std::string>{"stop", "length"}));
}

TEST(OpenAiReply, OutputTokenLimitMarker) {
  Message with_id = output_token_limit_marker("chatcmpl-1");
  EXPECT_EQ(with_id.id, "chatcmpl-1");
  EXPECT_EQ(with_id.role, mcp::Role::Assistant);
  EXPECT_TRUE(with_id.content.empty());
  EXPECT_TRUE(with_id.metadata.output_token_limit_reached);
  EXPECT_TRUE(with_id.metadata.user_visible && with_id.metadata.agent_visible);
  EXPECT_EQ(output_token_limit_marker(std::nullopt).id, std::nullopt);

  EXPECT_EQ(output_token_limit_tool_error("shell", "c1"),
            (mcp::ErrorData{-32602,
                            "Tool arguments for shell (id c1) were truncated because the model reached its output "
                            "token limit",
                            std::nullopt}));
}

}  // namespace
}  // namespace nuvex::formats::openai
