#include "provider_types/formats/openai_responses_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuvex::formats {
namespace {

// A reply whose "output" (and any further members) is spliced in.
std::string reply(std::string_view output, std::string_view extra = "") {
  return fmt::format(R"({{"id":"resp_1","object":"response","created_at":1760000000,"status":"completed",)"
                     R"("model":"gpt-5","output":{}{}}})",
                     output, extra);
}

Result<ResponsesApiResponse> read(const std::string& text) { return base::read_json_text<ResponsesApiResponse>(text); }

TEST(ResponsesRecords, ReadsAWholeReply) {
  const auto r = read(reply(
      R"([{"type":"reasoning","id":"rs_1","encrypted_content":"x","summary":[{"type":"summary_text","text":"hm"}]},
          {"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[
             {"type":"output_text","text":"Hi","annotations":[{"type":"url_citation"}],"logprobs":[]},
             {"type":"refusal","refusal":"No"},
             {"type":"reasoning_text","text":"because"},
             {"type":"tool_call","id":"tc_1","name":"f","input":null}]},
          {"type":"function_call","id":"fc_1","call_id":"call_1","name":"g","arguments":"{}","status":"completed"}])",
      R"(,"reasoning":{"effort":"high","summary":null},"tool_choice":"auto",)"
      R"("usage":{"input_tokens":-1,"output_tokens":2,"total_tokens":1,"input_tokens_details":{"cached_tokens":7}})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "resp_1");
  EXPECT_EQ(r->created_at, 1760000000);
  ASSERT_EQ(r->output.size(), 3u);
  EXPECT_EQ(std::get<ReasoningItem>(r->output[0].value), (ReasoningItem{"rs_1", {{"hm"}}}));
  const auto& message = std::get<ResponseOutputItem::Message>(r->output[1].value);
  EXPECT_EQ(message.role, "assistant");
  ASSERT_EQ(message.content.size(), 4u);
  EXPECT_EQ(std::get<ResponseContentBlock::OutputText>(message.content[0].value).annotations->size(), 1u);
  EXPECT_EQ(std::get<ResponseContentBlock::Refusal>(message.content[1].value).refusal, "No");
  EXPECT_EQ(std::get<ResponseContentBlock::ToolCall>(message.content[3].value).input, Json(nullptr));
  EXPECT_EQ(std::get<FunctionCallItem>(r->output[2].value),
            (FunctionCallItem{"fc_1", "completed", "call_1", "g", "{}"}));
  EXPECT_EQ(r->reasoning, (ResponseReasoningInfo{"high", std::nullopt}));
  EXPECT_EQ(r->usage, (ResponseUsage{-1, 2, 1, InputTokensDetails{7, std::nullopt}}));
}

TEST(ResponsesRecords, OptionalMembersMayBeMissingOrNull) {
  const auto r = read(reply(R"([{"type":"reasoning"},{"type":"function_call","name":"g","arguments":""},
                                {"type":"message","role":"assistant","content":[
                                   {"type":"output_text","text":"a"},{"type":"output_text","text":"b","annotations":null}]}])",
                            R"(,"usage":null,"reasoning":null)"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->usage);
  EXPECT_FALSE(r->reasoning);
  EXPECT_TRUE(std::get<ReasoningItem>(r->output[0].value).summary.empty());
  const auto& call = std::get<FunctionCallItem>(r->output[1].value);
  EXPECT_FALSE(call.id);
  EXPECT_FALSE(call.call_id);
  for (const auto& part : std::get<ResponseOutputItem::Message>(r->output[2].value).content)
    EXPECT_FALSE(std::get<ResponseContentBlock::OutputText>(part.value).annotations);

  const auto empty = read(reply("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->output.empty());
}

TEST(ResponsesRecords, RefusesWhatTheReplyMustNotLack) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {reply(R"([{"type":"message","role":"assistant","content":[]},{"type":"web_search_call","id":"ws"}])"),
       "unknown variant `web_search_call`, expected one of `reasoning`, `message`, `function_call`"},
      {reply(R"([{"type":"message","role":"assistant","content":[{"type":"input_text","text":"x"}]}])"),
       "unknown variant `input_text`, expected one of `output_text`, `refusal`, `reasoning_text`, `tool_call`"},
      {reply(R"([{"id":"x","role":"assistant","content":[]}])"), "missing field `type`"},
      {reply(R"([{"type":"message","content":[]}])"), "missing field `role`"},
      {reply(R"([{"type":"message","role":"assistant"}])"), "missing field `content`"},
      {reply(R"([{"type":"reasoning","summary":null}])"), "invalid type: null, expected a sequence"},
      {reply(R"([{"type":"message","role":"assistant","content":[{"type":"tool_call","id":"t","name":"f"}]}])"),
       "missing field `input`"},
      {reply("[]", R"(,"usage":{"input_tokens":2147483648,"output_tokens":0,"total_tokens":0})"),
       "invalid value: integer `2147483648`, expected i32"},
      {reply("[]", R"(,"usage":{"input_tokens":1,"output_tokens":0})"), "missing field `total_tokens`"},
      {R"({"id":"r","object":"response","created_at":1.5,"status":"s","model":"m","output":[]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"r","created_at":1,"status":"s","model":"m","output":[]})", "missing field `object`"},
      {R"({"id":"r","object":"response","created_at":1,"status":"s","model":"m"})", "missing field `output`"},
      {R"({"id":7,"object":"response","created_at":1,"status":"s","model":"m","output":[]})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto r = read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(ResponsesRecords, ReadsStreamEvents) {
  struct Case {
    std::string text;
    std::size_t variant;
  };
  const std::vector<Case> cases = {
      {R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"m","output_index":0,)"
       R"("content_index":0,"delta":"Hi","logprobs":[],"obfuscation":"x"})",
       4},
      {R"({"type":"response.failed","sequence_number":1,"error":{"code":"x"}})", 10},
      {R"({"type":"error","error":"boom"})", 15},
      {R"({"type":"keepalive"})", 16},
      {R"({"type":"response.incomplete","sequence_number":2,"response":{"id":"r","object":"response",)"
       R"("created_at":1,"status":"incomplete","model":"m","incomplete_details":{"reason":"max_output_tokens"}}})",
       9},
  };
  for (const auto& c : cases) {
    const auto e = base::read_json_text<ResponsesStreamEvent>(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().message();
    EXPECT_EQ(e->value.index(), c.variant) << c.text;
  }
  const auto incomplete = base::read_json_text<ResponsesStreamEvent>(cases.back().text);
  const auto& snapshot = std::get<ResponsesStreamEvent::ResponseIncomplete>(incomplete->value).response;
  EXPECT_TRUE(snapshot.output.empty());
  EXPECT_EQ(snapshot.incomplete_details->reason, "max_output_tokens");

  const auto failed = base::read_json_text<ResponsesStreamEvent>(
      R"({"type":"response.failed","sequence_number":1,"response":{"id":"r"}})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "missing field `error`");
}

TEST(ResponsesRecords, ReportTheFirstFailingMemberInDeclarationOrderAndRefuseArraysForObjects) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"part":{},"content_index":"a","output_index":0,"item_id":"i","sequence_number":1,)"
       R"("type":"response.content_part.added"})",
       R"(invalid type: string "a", expected i32)"},
      {R"({"delta":1,"type":"response.function_call_arguments.delta","output_index":0,"sequence_number":1})",
       "missing field `item_id`"},
      {R"({"type":"response.output_item.done","sequence_number":1,"output_index":0,"item":["reasoning"]})",
       "invalid type: sequence, expected internally tagged enum ResponseOutputItemInfo"},
      {R"({"type":"response.completed","sequence_number":1,"response":["r","response",1,"s","m"]})",
       "invalid type: sequence, expected struct ResponseMetadata"},
      {R"(["keepalive"])", "invalid type: sequence, expected internally tagged enum ResponsesStreamEvent"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    const auto e = base::read_json_text<ResponsesStreamEvent>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message(), c.error) << c.text;
  }
  const auto usage = read(reply("[]", R"(,"usage":[1,2,3])"));
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "invalid type: sequence, expected struct ResponseUsage");
}

}  // namespace
}  // namespace nuvex::formats
