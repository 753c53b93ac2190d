#include "provider_types/formats/openai_responses.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats {
namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ThinkingContent;
using conversation::ToolRequest;

// U+E0041 (TAG LATIN CAPITAL LETTER A), which must never reach the conversation.
const std::string kTag = "\xF3\xA0\x81\x81";

ResponsesApiResponse response(std::string_view output, std::string_view extra = "") {
  auto r = base::read_json_text<ResponsesApiResponse>(
      fmt::format(R"({{"id":"resp_7","object":"response","created_at":1,"status":"completed","model":"gpt-5",)"
                  R"("output":{}{}}})",
                  output, extra));
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

std::string function_call(std::string_view call_id, std::string_view arguments) {
  return fmt::format(R"({{"type":"function_call","call_id":{},"name":"dev__shell","arguments":{}}})",
                     Json(call_id).dump(), Json(arguments).dump());
}

const ToolRequest& request_at(const Message& m, std::size_t i) { return *m.content.at(i).as<ToolRequest>(); }

TEST(ResponsesConversion, BuildsOneAssistantMessageInOutputOrder) {
  const auto r = response(fmt::format(
      R"([{{"type":"reasoning","summary":[{{"text":"a"}},{{"text":"b"}}]}},
          {{"type":"message","role":"assistant","content":[
             {{"type":"output_text","text":"Hel{0}lo"}},{{"type":"output_text","text":"{0}"}},
             {{"type":"refusal","refusal":"Cannot"}},{{"type":"reasoning_text","text":"e\u0301"}},
             {{"type":"tool_call","id":"tc{0}1","name":"rd{0}","input":{{"k{0}":["v{0}",{{"n":1}}]}}}}]}},
          {{"type":"function_call","id":"fc_1","call_id":"call_1","name":"dev__shell","arguments":"{{\"cmd\":\"ls\"}}"}}])",
      kTag));
  const auto m = responses_api_to_message(r);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "resp_7");
  EXPECT_EQ(m->role, conversation::Role::Assistant);
  EXPECT_EQ(m->metadata, conversation::MessageMetadata{});
  ASSERT_EQ(m->content.size(), 6u);
  EXPECT_EQ(m->content[0], MessageContentBlock::thinking("a\nb", ""));
  EXPECT_EQ(m->content[1], MessageContentBlock::text("Hello"));
  EXPECT_EQ(m->content[2], MessageContentBlock::text("Cannot"));
  EXPECT_EQ(m->content[3], MessageContentBlock::thinking("\u00e9", ""));  // composed
  EXPECT_EQ(request_at(*m, 4).id, "tc1");
  EXPECT_EQ(request_at(*m, 4).tool_call->name, "rd");
  EXPECT_EQ(request_at(*m, 4).tool_call->arguments, Json::parse(R"({"k":["v",{"n":1}]})"));
  EXPECT_EQ(request_at(*m, 5).id, "call_1");  // call_id wins over id
  EXPECT_EQ(request_at(*m, 5).tool_call->arguments, Json::parse(R"({"cmd":"ls"})"));
  EXPECT_FALSE(request_at(*m, 5).metadata);
  EXPECT_FALSE(request_at(*m, 5).meta);

  const auto empty = responses_api_to_message(response("[]"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "resp_7");
  EXPECT_TRUE(empty->content.empty());
}

TEST(ResponsesConversion, ArgumentsThatAreNotAnObject) {
  struct Case {
    std::string arguments;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"", Json::object()},
      {"[1,2]", Json::object()},
      {"null", Json::object()},
      {"\"{\\\"a\\\":1}\"", Json::parse(R"({"a":1})")},  // an object encoded as a JSON string
      {"```json\n{\"a\": 1}\n```", Json::parse(R"({"a":1})")},
      {"{\"text\": \"line one\nline two\"}", Json::parse(R"({"text":"line one\nline two"})")},
  };
  for (const auto& c : cases) {
    const auto m = responses_api_to_message(response("[" + function_call("call_1", c.arguments) + "]"));
    ASSERT_TRUE(m) << c.arguments;
    const auto& call = request_at(*m, 0).tool_call;
    ASSERT_TRUE(call) << c.arguments;
    EXPECT_EQ(call->arguments, c.expected) << c.arguments;
  }
  const auto m = responses_api_to_message(response(
      R"([{"type":"message","role":"assistant","content":[{"type":"tool_call","id":"t","name":"f","input":"{}"}]}])"));
  EXPECT_EQ(request_at(*m, 0).tool_call->arguments, Json::object());
}

// Unreadable arguments must never run the tool as if it had been called
// with none: the call becomes an invalid-params error the model is shown.
TEST(ResponsesConversion, UnreadableArgumentsBecomeAnErrorCall) {
  for (const std::string arguments : {R"({"command": "rm -rf /tmp/bu)", "not json at all"}) {
    const auto m = responses_api_to_message(response("[" + function_call("call_9", arguments) + "]"));
    ASSERT_TRUE(m) << arguments;
    const auto& request = request_at(*m, 0);
    EXPECT_EQ(request.id, "call_9");
    ASSERT_FALSE(request.tool_call) << arguments;
    EXPECT_EQ(request.tool_call.error().code, -32602);
    EXPECT_EQ(request.tool_call.error().message, provider_types::json::truncation_error_message(arguments));
  }
}

TEST(ResponsesConversion, TagCleaningMustNotMakeTwoOfAKind) {
  const std::vector<std::string> outputs = {
      "[" + function_call("c", "{}") + "," + function_call("c", "{}") + "]",
      "[" + function_call("c", "{}") + "," + function_call("c" + kTag, "{}") + "]",
      R"([{"type":"message","role":"assistant","content":[{"type":"tool_call","id":"c","name":"f","input":{}}]},)" +
          function_call("c", "{}") + "]",
  };
  for (const auto& output : outputs) {
    const auto m = responses_api_to_message(response(output));
    ASSERT_FALSE(m) << output;
    EXPECT_EQ(m.error().message(), "Responses tool calls contain duplicate ID after Unicode tag sanitization");
  }
  for (const std::string& arguments : {R"({"a":1,"a)" + kTag + R"(":2})", R"({"x":[{"b":1,"b)" + kTag + R"(":2}]})"}) {
    const auto m = responses_api_to_message(response("[" + function_call("c", arguments) + "]"));
    ASSERT_FALSE(m) << arguments;
    EXPECT_EQ(m.error().message(), "Responses tool arguments contain duplicate key after Unicode tag sanitization");
  }
  const auto missing = responses_api_to_message(response(R"([{"type":"function_call","name":"f","arguments":""}])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Responses function_call output missing call_id and id");
}

TEST(ResponsesConversion, ReasoningSummaryJoin) {
  const std::vector<std::pair<std::vector<SummaryText>, std::optional<std::string>>> cases = {
      {{}, std::nullopt},     {{{kTag}}, std::nullopt},        {{{""}, {""}}, "\n"},
      {{{""}, {"b"}}, "\nb"}, {{{"a"}, {"b" + kTag}}, "a\nb"},
  };
  for (const auto& [summary, expected] : cases) {
    const auto block = reasoning_from_summary(summary);
    if (!expected) {
      EXPECT_FALSE(block);
      continue;
    }
    ASSERT_TRUE(block);
    EXPECT_EQ(*block->as<ThinkingContent>(), (ThinkingContent{*expected, ""}));
  }
}

TEST(ResponsesConversion, UsageCopiesTheCounts) {
  EXPECT_EQ(get_responses_usage(response("[]")), conversation::Usage{});
  const auto plain =
      get_responses_usage(response("[]", R"(,"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":9})"));
  EXPECT_EQ(plain, (conversation::Usage{3, 4, 9, std::nullopt, std::nullopt}));
  const auto cached =
      get_responses_usage(response("[]", R"(,"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7,)"
                                         R"("input_tokens_details":{"cached_tokens":2,"cache_write_tokens":1}})"));
  EXPECT_EQ(cached, (conversation::Usage{3, 4, 7, 2, 1}));
}

TEST(ResponsesConversion, OutputTokenLimit) {
  const auto details = [](std::optional<std::string> reason) {
    return std::optional<ResponseIncompleteDetails>(ResponseIncompleteDetails{std::move(reason)});
  };
  EXPECT_TRUE(response_reached_output_token_limit("incomplete", details("max_output_tokens")));
  EXPECT_TRUE(response_reached_output_token_limit("incomplete", details("max_tokens")));
  EXPECT_FALSE(response_reached_output_token_limit("incomplete", details("content_filter")));
  EXPECT_FALSE(response_reached_output_token_limit("incomplete", details(std::nullopt)));
  EXPECT_FALSE(response_reached_output_token_limit("incomplete", std::nullopt));
  EXPECT_FALSE(response_reached_output_token_limit("completed", details("max_tokens")));
  EXPECT_FALSE(response_reached_output_token_limit("Incomplete", details("max_tokens")));

  const Message marker = output_token_limit_marker("resp_1");
  EXPECT_EQ(marker.id, "resp_1");
  EXPECT_EQ(marker.role, conversation::Role::Assistant);
  EXPECT_TRUE(marker.content.empty());
  conversation::MessageMetadata expected;
  expected.output_token_limit_reached = true;
  EXPECT_EQ(marker.metadata, expected);
}

}  // namespace
}  // namespace nuvex::formats
