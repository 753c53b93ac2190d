#include "provider_types/formats/openai_stream.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "fakes/sse_replay.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/formats/openai_reply.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats::openai {
namespace {

using fakes::chunks_of;
using fakes::lines_of;
using fakes::sse;

using conversation::CostSource;
using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using conversation::Usage;
using provider_types::MessageStream;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;

// ---- Building and describing stream items -------------------------------
//
// Items are compared as one line of text each, so that a failing test shows
// the whole stream side by side. The creation time is left out.

std::string describe(const ProviderUsage& u) {
  Json out = Json::object();
  out["model"] = u.model;
  out["usage"] = to_json(u.usage);
  out["cost"] = u.cost ? Json(*u.cost) : Json();
  out["cost_source"] = u.cost_source ? to_json(*u.cost_source) : Json();
  out["response_id"] = u.response_id ? Json(*u.response_id) : Json();
  out["finish_reasons"] = u.finish_reasons ? Json(*u.finish_reasons) : Json();
  return base::to_compact(out);
}

std::string describe(const MessageStreamItem& item) {
  if (!item) return "error " + item.error().debug();
  std::string out;
  if (item->first) {
    Json m = to_json(*item->first);
    m.erase("created");
    out += "message " + base::to_compact(m);
  }
  if (item->second) out += (out.empty() ? "" : " + ") + std::string("usage ") + describe(*item->second);
  return out.empty() ? "nothing" : out;
}

std::string item(std::optional<Message> message, std::optional<ProviderUsage> usage = std::nullopt) {
  return describe(MessageStreamItem(std::pair(std::move(message), std::move(usage))));
}
std::string error_item(ProviderError error) { return describe(MessageStreamItem(std::unexpected(std::move(error)))); }

Message msg(std::optional<std::string> id, std::vector<MessageContentBlock> blocks, bool limit = false) {
  Message m = Message::assistant();
  m.id = std::move(id);
  m.content = std::move(blocks);
  m.metadata.output_token_limit_reached = limit;
  return m;
}

MessageContentBlock text(std::string t) { return MessageContentBlock::text(std::move(t)); }
MessageContentBlock thinking(std::string t, std::string signature = "") {
  return MessageContentBlock::thinking(std::move(t), std::move(signature));
}
MessageContentBlock tool(std::string id, std::string name, Json args, std::int32_t index,
                         std::optional<Json> metadata = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(args);
  return MessageContentBlock::tool_request_with_provider_index(std::move(id), params, std::move(metadata), index);
}
MessageContentBlock tool_error(std::string id, mcp::ErrorData error, std::int32_t index,
                               std::optional<Json> metadata = std::nullopt) {
  return MessageContentBlock::tool_request_with_provider_index(std::move(id), std::unexpected(std::move(error)),
                                                               std::move(metadata), index);
}

ProviderUsage usage(std::string model, Usage counts, std::optional<std::string> id, std::optional<std::string> finish,
                    std::optional<double> cost = std::nullopt) {
  ProviderUsage u(std::move(model), counts);
  u.response_id = std::move(id);
  if (finish) u.finish_reasons = std::vector<std::string>{*finish};
  if (cost) {
    u.cost = cost;
    u.cost_source = CostSource::ProviderReported;
  }
  return u;
}

Usage counts(std::optional<std::int32_t> in, std::optional<std::int32_t> out, std::optional<std::int32_t> total,
             std::optional<std::int32_t> cache_read = std::nullopt) {
  return Usage{in, out, total, cache_read, std::nullopt};
}

// ---- Feeding the decoder -------------------------------------------------

std::vector<std::string> drain(MessageStream stream) {
  std::vector<std::string> out;
  while (auto next = stream.next()) out.push_back(describe(*next));
  return out;
}

std::vector<std::string> decode(const std::string& body) {
  return drain(response_to_streaming_message(chunks_of(body, body.size() + 1)));
}

std::string decode_error_text(std::string_view payload) {
  return "Failed to parse streaming chunk: " + base::parse_json(payload).error().message() + ": " +
         base::to_compact(Json(std::string(payload)));
}

// ---- Recorded transcripts ------------------------------------------------

struct Transcript {
  std::string file;
  std::vector<std::string> expected;
};

std::vector<Transcript> transcripts() {
  const Json shell_args = {{"command", "ls -la"}, {"cwd", "/tmp"}};
  return {
      {"chat_plain_text.sse",
       {item(msg("chatcmpl-A1", {text("Hello")})), item(msg("chatcmpl-A1", {text(", w\u00f6rld \U0001F600")})),
        item(std::nullopt, usage("gpt-4o-mini", counts(12, 3, 15, 4), "chatcmpl-A1", "stop"))}},
      {"chat_tool_call_split.sse",
       {item(msg("chatcmpl-B2", {tool("call_abc", "developer__shell", shell_args, 0)})),
        item(std::nullopt, usage("gpt-4o", counts(50, 20, 70), "chatcmpl-B2", "tool_calls"))}},
      {"chat_parallel_tools.sse",
       {item(msg("gen-C3", {text("Checking both.")})),
        item(msg("gen-C3", {tool("call_1", "time__now", Json::object(), 0),
                            tool("call_2", "weather__lookup", {{"city", "Oslo"}}, 1,
                                 Json{{"extra_content", {{"source", "gateway"}}}})}),
             usage("openai/gpt-4.1", counts(80, 31, 111), "gen-C3", "tool_calls", 0.00042))}},
      {"chat_reasoning.sse",
       {item(msg("r-D4", {thinking("The user wants")})), item(msg("r-D4", {thinking(" a haiku.")})),
        item(msg("r-D4", {text("Autumn moon")})),
        item(msg("r-D4", {text(" rises.")}), usage("deepseek-reasoner", counts(9, 40, 49, 0), "r-D4", "stop"))}},
      {"chat_length_cutoff.sse",
       {item(msg("chatcmpl-E5", {text("Once upon")})), item(msg("chatcmpl-E5", {text(" a time")})),
        item(std::nullopt, usage("gpt-4o-mini", counts(5, 4, 9), "chatcmpl-E5", "length")),
        item(output_token_limit_marker("chatcmpl-E5"))}},
      {"chat_length_tool_calls.sse",
       {item(msg("chatcmpl-F6",
                 {tool_error("call_w", output_token_limit_tool_error("developer__text_editor", "call_w"), 0)}, true)),
        item(std::nullopt, usage("gpt-4o", Usage{}, "chatcmpl-F6", "length"))}},
      {"chat_gateway_error.sse",
       {item(msg("gen-G7", {text("Let me")})), error_item(ProviderError::server_error("Provider returned error"))}},
      {"chat_gateway_status.sse",
       {item(msg("x-H8", {text("Hi")})),
        error_item(ProviderError::server_error("Gateway returned status 503 mid-stream"))}},
      {"chat_malformed_line.sse",
       {item(msg("m-I9", {text("ok")})), error_item(ProviderError::stream_decode_error(decode_error_text(
                                             R"({"id":"m-I9","choices":[{"index":0,"delta":{"content":"cut)")))}},
      {"chat_think_tags.sse",
       {item(msg("q-J1", {text("Done.")})), item(msg("q-J1", {thinking("plan it")})),
        item(std::nullopt, usage("qwen3", Usage{}, "q-J1", "stop"))}},
      {"chat_thought_signature.sse",
       {item(msg("g-K2", {thinking("Need the file list.")})), item(msg("g-K2", {text("Listing files.")})),
        item(msg("g-K2",
                 {tool("call_ls", "developer__shell", {{"command", "ls"}}, 0, Json{{"thoughtSignature", "c2lnLTE="}})}),
             usage("gemini-2.5-pro", counts(20, 7, 27), "g-K2", "tool_calls"))}},
  };
}

TEST(OpenAiStream, RecordedTranscriptsDecodeAlikeWhereverTheBodyIsCut) {
  for (const auto& t : transcripts()) {
    const std::string body = fakes::read_sse_fixture(t.file);
    ASSERT_FALSE(body.empty()) << t.file;
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, body.size()})
      EXPECT_EQ(drain(response_to_streaming_message(chunks_of(body, size))), t.expected)
          << t.file << " in chunks of " << size;
    EXPECT_EQ(drain(response_to_streaming_message_from_lines(lines_of(body))), t.expected) << t.file << " as lines";
  }
}

TEST(OpenAiStream, LastLineWithoutLineEndIsRead) {
  const std::string body = R"(data: {"id":"a","choices":[{"delta":{"content":"x"}}]})";
  EXPECT_EQ(decode(body), (std::vector<std::string>{item(msg("a", {text("x")})),
                                                    item(std::nullopt, usage("unknown", Usage{}, "a", std::nullopt))}));
}

// ---- Usage ---------------------------------------------------------------

TEST(OpenAiStream, UsageTravelsOnlyWithTheFinishingChunkOrAlone) {
  const std::string with_usage = R"("usage":{"prompt_tokens":3,"completion_tokens":2})";
  // Mid-reply usage is dropped; the finishing chunk carries its own.
  EXPECT_EQ(
      decode(sse({R"({"id":"a","model":"m","choices":[{"delta":{"content":"x"}}],)" + with_usage + "}",
                  R"({"id":"a","choices":[{"delta":{"content":"y"},"finish_reason":"stop"}],)" + with_usage + "}"})),
      (std::vector<std::string>{item(msg("a", {text("x")})),
                                item(msg("a", {text("y")}), usage("m", counts(3, 2, 5), "a", "stop"))}));
  // Empty choices: usage alone, or an item with neither.
  EXPECT_EQ(decode(sse({R"({"model":"m","choices":[],)" + with_usage + "}", R"({"choices":[]})"})),
            (std::vector<std::string>{item(std::nullopt, usage("m", counts(3, 2, 5), std::nullopt, std::nullopt)),
                                      item(std::nullopt)}));
}

TEST(OpenAiStream, UsageNeedsOutputTokensAndAModel) {
  // No output count, then output tokens before any model: neither counts, so
  // the end of the stream reports the bare usage.
  EXPECT_EQ(decode(sse({R"({"id":"a","model":"m","choices":[],"usage":{"prompt_tokens":3}})",
                        R"({"id":"a","choices":[{"delta":{}, "finish_reason":"stop"}]})"})),
            (std::vector<std::string>{item(std::nullopt), item(std::nullopt, usage("m", Usage{}, "a", "stop"))}));
  EXPECT_EQ(decode(sse({R"({"choices":[],"usage":{"completion_tokens":3}})"})),
            (std::vector<std::string>{item(std::nullopt)}));
}

TEST(OpenAiStream, BareUsageAtTheEndOnlyWithAnIdOrAFinishReason) {
  EXPECT_EQ(decode(sse({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", "[DONE]"})),
            (std::vector<std::string>{item(msg(std::nullopt, {text("x")})),
                                      item(std::nullopt, usage("unknown", Usage{}, std::nullopt, "stop"))}));
  EXPECT_EQ(decode(sse({R"({"choices":[{"delta":{"content":"x"}}]})"})),
            (std::vector<std::string>{item(msg(std::nullopt, {text("x")}))}));
}

TEST(OpenAiStream, ExtractUsageWithOutputTokens) {
  auto chunk = [](std::string_view text) {
    Json v = base::parse_json(text).value();
    return from_json(v, Tag<StreamingChunk>{}).value();
  };
  auto u = extract_usage_with_output_tokens(chunk(R"({"choices":[],"usage":{"completion_tokens":4,"cost":0.5}})"),
                                            "last-model");
  ASSERT_TRUE(u);
  EXPECT_EQ(describe(*u), describe(usage("last-model", counts(std::nullopt, 4, 4), std::nullopt, std::nullopt, 0.5)));
  EXPECT_EQ(
      extract_usage_with_output_tokens(chunk(R"({"choices":[],"model":"own","usage":{"eval_count":1}})"), "last-model")
          ->model,
      "own");
  EXPECT_FALSE(extract_usage_with_output_tokens(chunk(R"({"choices":[]})"), "m"));
}

// ---- Text, reasoning and think tags --------------------------------------

TEST(OpenAiStream, ThinkTagsYieldToNativeReasoning) {
  // Without native reasoning the tagged thinking arrives at the end, with the
  // last id; once native reasoning has appeared it is dropped.
  const auto tagged = R"({"choices":[{"delta":{"content":"<think>idea</think>Answer"}}]})";
  EXPECT_EQ(decode(sse({tagged, R"({"id":"late","choices":[]})"})),
            (std::vector<std::string>{item(msg(std::nullopt, {text("Answer")})), item(std::nullopt),
                                      item(msg("late", {thinking("idea")})),
                                      item(std::nullopt, usage("unknown", Usage{}, "late", std::nullopt))}));
  EXPECT_EQ(decode(sse({R"({"choices":[{"delta":{"reasoning":"native"}}]})", tagged})),
            (std::vector<std::string>{item(msg(std::nullopt, {thinking("native")})),
                                      item(msg(std::nullopt, {text("Answer")}))}));
}

TEST(OpenAiStream, TaggedThinkingGoesOutBeforeTheToolMessage) {
  EXPECT_EQ(
      decode(sse(
          {R"({"id":"a","choices":[{"delta":{"content":"<think>hm</think>Sure"}}]})",
           R"({"id":"a","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t"}}]},"finish_reason":"tool_calls"}]})"})),
      (std::vector<std::string>{item(msg("a", {text("Sure")})), item(msg("a", {thinking("hm")})),
                                item(msg("a", {tool("c", "t", Json::object(), 0)})),
                                item(std::nullopt, usage("unknown", Usage{}, "a", "tool_calls"))}));
}

TEST(OpenAiStream, ReasoningContentWinsOverReasoningAndEmptyCountsAsAbsent) {
  EXPECT_EQ(
      decode(sse({R"({"choices":[{"delta":{"reasoning_content":"rc","reasoning":"r"}}]})",
                  R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})",
                  R"({"choices":[{"delta":{"reasoning_content":"","reasoning":""}}]})"})),
      (std::vector<std::string>{item(msg(std::nullopt, {thinking("rc")})), item(msg(std::nullopt, {thinking("r")}))}));
}

TEST(OpenAiStream, ThoughtSignatureServesLaterBlocksOnly) {
  EXPECT_EQ(
      decode(sse(
          {R"({"choices":[{"delta":{"reasoning":"one","content":[{"type":"text","text":"a","thoughtSignature":"S1"}]}}]})",
           R"({"choices":[{"delta":{"reasoning":"two","content":[{"type":"text","text":"b","thoughtSignature":"S2"}]}}]})"})),
      (std::vector<std::string>{item(msg(std::nullopt, {thinking("one", ""), text("a")})),
                                item(msg(std::nullopt, {thinking("two", "S1"), text("b")}))}));
}

TEST(OpenAiStream, ExtractContentAndSignature) {
  using Parts = std::vector<ContentBlockPart>;
  using Out = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(extract_content_and_signature(std::nullopt), Out());
  EXPECT_EQ(extract_content_and_signature(DeltaContentBlock(std::string())), Out(std::string(), std::nullopt));
  EXPECT_EQ(extract_content_and_signature(DeltaContentBlock(Parts{
                {"image", "no", "X"}, {"text", "a", std::nullopt}, {"text", std::nullopt, "S"}, {"text", "b", "T"}})),
            Out("ab", "S"));
  EXPECT_EQ(extract_content_and_signature(DeltaContentBlock(Parts{{"text", "", "S"}})), Out(std::nullopt, "S"));
}

TEST(OpenAiStream, MessagesCarryTheirChunksId) {
  EXPECT_EQ(decode(sse({R"({"id":"a","choices":[{"delta":{"content":"x"}}]})",
                        R"({"choices":[{"delta":{"content":"y"},"finish_reason":"length"}]})"})),
            (std::vector<std::string>{item(msg("a", {text("x")})), item(msg(std::nullopt, {text("y")})),
                                      item(output_token_limit_marker("a")),
                                      item(std::nullopt, usage("unknown", Usage{}, "a", "length"))}));
}

TEST(OpenAiStream, LengthFlagGoesOnTheFinalTextMessageWhenThereIsOne) {
  // The filter holds "<thi" back until the end, so a final text message exists.
  EXPECT_EQ(decode(sse({R"({"id":"a","choices":[{"delta":{"content":"cut <thi"},"finish_reason":"length"}]})"})),
            (std::vector<std::string>{item(msg("a", {text("cut ")})), item(msg("a", {text("<thi")}, true)),
                                      item(std::nullopt, usage("unknown", Usage{}, "a", "length"))}));
}

// ---- Tool calls ----------------------------------------------------------

TEST(OpenAiStream, ToolCallFragmentsAreKeyedByIndex) {
  // Opening fragments: one without index takes its position (1), one without
  // a name is passed over. Later: index 2 before 0 still ends up in index
  // order; a fragment without index is ignored; extra fields merge without
  // overwriting.
  EXPECT_EQ(decode(sse({R"({"id":"a","choices":[{"delta":{"tool_calls":[)"
                        R"({"index":2,"id":"c2","function":{"name":"two","arguments":"{\"n\":"},"x":1},)"
                        R"({"id":"c1","function":{"name":"one"}},)"
                        R"({"index":5,"id":"c5","function":{}}]}}]})",
                        R"({"id":"a","choices":[{"delta":{"tool_calls":[)"
                        R"({"index":2,"function":{"name":"","arguments":"2}"},"x":9,"y":2},)"
                        R"({"index":0,"id":"c0","function":{"name":"zero","arguments":"[1]"}},)"
                        R"({"id":"c9","function":{"name":"nine"}}]}}]})",
                        R"({"id":"a","choices":[{"delta":{},"finish_reason":"tool_calls"}]})"})),
            (std::vector<std::string>{
                item(msg("a", {tool_error("c0",
                                          {-32602,
                                           "Tool arguments for zero (id c0) must be a JSON object, got an array. "
                                           "Raw arguments: '[1]'",
                                           std::nullopt},
                                          0),
                               tool("c1", "one", Json::object(), 1),
                               tool("c2", "two", {{"n", 2}}, 2, Json{{"x", 1}, {"y", 2}})})),
                item(std::nullopt, usage("unknown", Usage{}, "a", "tool_calls"))}));
}

TEST(OpenAiStream, BurstOpenedWithStopKeepsReadingUntilEmptyChoices) {
  EXPECT_EQ(
      decode(sse(
          {R"({"id":"a","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t","arguments":"{\"a\""}}]},"finish_reason":"stop"}]})",
           R"({"id":"a","choices":[{"delta":{"reasoning":"more","tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
           R"({"id":"a","model":"m","choices":[],"usage":{"completion_tokens":5}})",
           R"({"id":"a","choices":[{"delta":{"content":"after"}}]})"})),
      (std::vector<std::string>{item(msg("a", {thinking("more"), tool("c", "t", {{"a", 1}}, 0)}),
                                     usage("m", counts(std::nullopt, 5, 5), "a", "stop")),
                                item(msg("a", {text("after")}))}));
}

TEST(OpenAiStream, DoneOrTheEndWhileGatheringSendsTheToolMessage) {
  const auto open =
      R"({"id":"a","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t","arguments":"{}"}}]}}]})";
  const auto usage_chunk = R"({"id":"a","model":"m","choices":[{"delta":{}}],"usage":{"completion_tokens":1}})";
  const std::vector<std::string> expected{
      item(msg("a", {tool("c", "t", Json::object(), 0)}), usage("m", counts(std::nullopt, 1, 1), "a", std::nullopt))};
  EXPECT_EQ(decode(sse({open, "", usage_chunk, "[DONE]", R"({"choices":[{"delta":{"content":"unread"}}]})"})),
            expected);
  EXPECT_EQ(decode(sse({open, usage_chunk})), expected);
}

TEST(OpenAiStream, UnreadableArgumentsBecomeToolErrors) {
  auto finish_with = [](std::string_view args) {
    return decode(sse({fmt::format(
        R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":0,"id":"c","function":{{"name":"t","arguments":{}}}}}]}},"finish_reason":"tool_calls"}}]}})",
        base::to_compact(Json(std::string(args))))}));
  };
  EXPECT_EQ(finish_with("")[0], item(msg(std::nullopt, {tool("c", "t", Json::object(), 0)})));
  EXPECT_EQ(finish_with("\"text\"")[0],
            item(msg(std::nullopt, {tool_error("c",
                                               {-32602,
                                                "Tool arguments for t (id c) must be a JSON object, got a string. Raw "
                                                "arguments: '\"text\"'",
                                                std::nullopt},
                                               0)})));
  const std::string cut = R"({"path": "/a", "text": "hel)";
  ASSERT_FALSE(provider_types::json::parse_tool_arguments(cut));
  const auto truncation = provider_types::json::truncation_error_message(cut);
  ASSERT_TRUE(truncation);
  EXPECT_EQ(finish_with(cut)[0], item(msg(std::nullopt, {tool_error("c", {-32602, *truncation, std::nullopt}, 0)})));
  // Nesting that would overflow the stack once the message is copied.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const auto malformed = provider_types::json::truncation_error_message(deep);
  ASSERT_TRUE(malformed);
  EXPECT_EQ(finish_with(deep)[0], item(msg(std::nullopt, {tool_error("c", {-32602, *malformed, std::nullopt}, 0)})));
}

// ---- Errors --------------------------------------------------------------

TEST(OpenAiStream, ParseStreamingChunkErrorReports) {
  struct Case {
    std::string payload;
    std::optional<std::string> server_error;  // nothing: the line is skipped
  };
  const std::string long_text(501, 'e');
  const std::vector<Case> cases = {
      {R"({"error":null})", "Unknown server error"},
      {R"({"error":{"message":"quota"},"choices":[]})", "quota"},
      {R"({"error":"plain"})", "Unknown server error"},
      {R"({"object":"error","message":"bad model"})", "bad model"},
      {R"({"object":"error"})", "Unknown server error"},
      {R"({"status":"503","detail":null})", "Gateway returned status 503 mid-stream"},
      {R"({"status":200,"type":"error"})", "Gateway returned status 200 mid-stream"},
      {R"({"status":"+502"})", "Gateway returned status 502 mid-stream"},
      {R"({"status":"5xx","statusCode":429.5,"code":500})", "Gateway returned status 500 mid-stream"},
      {R"({"detail":[{"msg":"field required"},{"msg":"too long"}]})", "field required; too long"},
      {R"({"detail":[{"loc":["body"]},null,3]})", R"({"loc":["body"]}; 3)"},
      {R"({"detail":{"message":"via message"}})", "via message"},
      {R"({"code":400,"message":"","detail":"from detail"})", "from detail"},
      {R"({"code":401,"message":["",""]})", "; "},
      {R"({"type":"error","message":{"msg":7}})", R"({"msg":7})"},
      {R"({"type":"error","detail":")" + long_text + R"("})", std::string(500, 'e') + "\u2026"},
      {R"({"type":"error"})", "Unknown server error"},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"status":"ok","code":"-1"})", std::nullopt},
      {R"({"status":"- 5","statusCode":"+-500"})", std::nullopt},
      {R"({"keepalive":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_streaming_chunk(c.payload);
    if (c.server_error) {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error(), ProviderError::server_error(*c.server_error)) << c.payload;
    } else {
      ASSERT_TRUE(r) << c.payload << ": " << r.error().display();
      EXPECT_FALSE(*r) << c.payload;
    }
  }
}

TEST(OpenAiStream, UnreadableChunksAreDecodeErrors) {
  const std::vector<std::string> payloads = {
      "{not json",
      R"({"choices":{}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c"}]}}]})",
      R"({"choices":[{"index":2147483648}]})",
      R"({"choices":[{"delta":{"content":5}}]})",
      R"({"choices":[{"delta":{"content":[{"text":"no type"}]}}]})",
      R"({"choices":[],"model":7})",
      R"({"choices":[],"created":1.5})",
      R"({"choices":[{"delta":{"reasoning_details":{}}}]})",
      R"({"choices":[],"id":"a","id":"b"})",
      "[1,2]",
  };
  for (const auto& p : payloads) {
    auto r = parse_streaming_chunk(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::NetworkError) << p;
    EXPECT_TRUE(r.error().text().starts_with("Stream decode error: Failed to parse streaming chunk: ")) << p;
    EXPECT_TRUE(r.error().text().ends_with(": " + base::to_compact(Json(p)))) << r.error().text();
  }
  EXPECT_EQ(parse_streaming_chunk(R"({"choices":[{"delta":{"content":5}}]})").error().text(),
            "Stream decode error: Failed to parse streaming chunk: data did not match any variant of untagged enum "
            "DeltaContentBlock: \"{\\\"choices\\\":[{\\\"delta\\\":{\\\"content\\\":5}}]}\"");
}

TEST(OpenAiStream, ChunkRecordReadsNullAsAbsentAndKeepsExtraToolCallFields) {
  auto r = parse_streaming_chunk(
      R"({"id":null,"choices":[{"delta":{"role":"assistant","content":null,"tool_calls":[{"index":1,"id":"c","type":"function","function":{"name":"n","arguments":null},"extra_content":{"k":1},"z":null}]},"finish_reason":""}],"usage":null})");
  ASSERT_TRUE(r && *r);
  const StreamingChunk& chunk = **r;
  EXPECT_FALSE(chunk.id);
  EXPECT_FALSE(chunk.usage);
  ASSERT_EQ(chunk.choices.size(), 1u);
  EXPECT_FALSE(chunk.choices[0].finish_reason);
  const auto& call = chunk.choices[0].delta.tool_calls->at(0);
  EXPECT_EQ(call.function, (DeltaToolCallFunction{"n", ""}));
  EXPECT_EQ(call.extra, (Json{{"extra_content", {{"k", 1}}}, {"z", nullptr}}));
}

TEST(OpenAiStream, DecodeErrorEndsTheStreamAlsoWhileGatheringToolCalls) {
  EXPECT_EQ(decode(sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"t"}}]}}]})",
                        "{oops", "[DONE]"})),
            (std::vector<std::string>{error_item(ProviderError::stream_decode_error(decode_error_text("{oops")))}));
}

TEST(OpenAiStream, BodyErrorsPassThroughAndEndTheStream) {
  auto body = [](base::Error error) {
    std::vector<base::Result<std::string>> items;
    items.emplace_back("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\ndata: {\"choi");
    items.emplace_back(std::unexpected(std::move(error)));
    items.emplace_back("ces\":[]}\n\n");
    return base::Stream<base::Result<std::string>>::from_vector(std::move(items));
  };
  EXPECT_EQ(drain(response_to_streaming_message(body(ProviderError::rate_limit_exceeded("slow").into_error()))),
            (std::vector<std::string>{item(msg(std::nullopt, {text("x")})),
                                      error_item(ProviderError::rate_limit_exceeded("slow"))}));
  EXPECT_EQ(drain(response_to_streaming_message(body(base::Error("connection reset")))),
            (std::vector<std::string>{item(msg(std::nullopt, {text("x")})),
                                      error_item(ProviderError::stream_decode_error("connection reset"))}));
}

// A sender that never ends a line must not grow the buffer without bound.
TEST(OpenAiStream, LineOverTheCapEndsTheStream) {
  const std::string body = sse({R"({"id":"L","choices":[{"index":0,"delta":{"content":"a"}}]})"}) +
                           "data: " + std::string(BodyLines::kMaxLine, 'x') + "\n\n" +
                           sse({R"({"id":"L","choices":[{"index":0,"delta":{"content":"never"}}]})"});
  const std::vector<std::string> expected = {
      item(msg("L", {text("a")})), error_item(ProviderError::stream_decode_error("line longer than 16777216 bytes"))};
  for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20, body.size()})
    EXPECT_EQ(drain(response_to_streaming_message(chunks_of(body, size))), expected) << size;
}

TEST(OpenAiStream, CancelledPullLeavesTheStreamToContinue) {
  base::CancellationToken cancelled;
  cancelled.cancel();
  auto stream = response_to_streaming_message(chunks_of(sse({R"({"choices":[{"delta":{"content":"x"}}]})"}), 5));
  EXPECT_FALSE(stream.next(cancelled));
  EXPECT_EQ(drain(std::move(stream)), (std::vector<std::string>{item(msg(std::nullopt, {text("x")}))}));
}

// ---- Lines ---------------------------------------------------------------

TEST(OpenAiStream, StripDataPrefix) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"data: {\"a\":1}", "{\"a\":1}"}, {"data:{\"a\":1}", "{\"a\":1}"},
      {"data:  \t[DONE] \r", "[DONE]"}, {"data:", ""},
      {"data: \u00a0x\u3000", "x"},     {"event: message", std::nullopt},
      {": comment", std::nullopt},      {"", std::nullopt},
      {" data: x", std::nullopt},       {"Data: x", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    auto got = strip_data_prefix(line);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << line;
  }
}

TEST(OpenAiStream, ChunkRecordReportsTheFirstFailingMemberWhateverTheChunkOrder) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"model":7,"choices":{}})", "invalid type: map, expected a sequence"},
      {R"({"choices":[{"index":"x","delta":null}]})", R"(invalid type: string "x", expected i32)"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":"x","function":{},"id":1}]}}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":"x","id":"c"}]}}]})", "missing field `function`"},
      {R"({"choices":[{"delta":{"reasoning":1,"reasoning_details":{}}}]})", "invalid type: map, expected a sequence"},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":[]}]}}]})",
       "invalid type: sequence, expected struct DeltaToolCallFunction"},
  };
  for (const auto& c : cases) {
    auto r = base::read_json_text<StreamingChunk>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace nuvex::formats::openai
