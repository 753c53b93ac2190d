#include "provider_types/formats/anthropic_stream.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "fakes/sse_replay.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats::anthropic {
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

constexpr std::optional<std::int32_t> kUnset;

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
  out["extra"] = u.extra_data ? *u.extra_data : Json();
  return base::to_compact(out);
}

std::string describe(const MessageStreamItem& item) {
  if (!item) {
    const auto category = item.error().category();
    return "error " + item.error().debug() + (category ? " category " + *category : "");
  }
  std::string out;
  if (item->first) {
    Json m = to_json(*item->first);
    m.erase("created");
    out += "message " + base::to_compact(m);
  }
  if (item->second) out += (out.empty() ? "" : " + ") + std::string("usage ") + describe(*item->second);
  return out.empty() ? "nothing" : out;
}

std::string item(Message message) {
  return describe(MessageStreamItem(std::pair(std::optional(std::move(message)), std::nullopt)));
}
std::string item(ProviderUsage usage) {
  return describe(MessageStreamItem(std::pair(std::nullopt, std::optional(std::move(usage)))));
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
MessageContentBlock tool(std::string id, std::string name, Json args, std::int32_t index) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(args);
  return MessageContentBlock::tool_request_with_provider_index(std::move(id), params, std::nullopt, index);
}
MessageContentBlock tool_error(std::string id, std::string message, std::int32_t index) {
  return MessageContentBlock::tool_request_with_provider_index(
      std::move(id), std::unexpected(mcp::ErrorData{-32602, std::move(message), std::nullopt}), std::nullopt, index);
}

ProviderUsage usage(std::string model, Usage counts, std::optional<std::string> id, std::optional<std::string> stop,
                    std::optional<Json> extra = std::nullopt, std::optional<double> cost = std::nullopt) {
  ProviderUsage u(std::move(model), counts);
  u.response_id = std::move(id);
  if (stop) u.finish_reasons = std::vector<std::string>{*stop};
  u.extra_data = std::move(extra);
  if (cost) {
    u.cost = cost;
    u.cost_source = CostSource::ProviderReported;
  }
  return u;
}

Usage counts(std::optional<std::int32_t> in, std::optional<std::int32_t> out, std::optional<std::int32_t> total,
             std::optional<std::int32_t> cache_read = kUnset, std::optional<std::int32_t> cache_write = kUnset) {
  return Usage{in, out, total, cache_read, cache_write};
}

Json json(std::string_view text) { return base::parse_json(text).value(); }

// ---- Feeding the decoder -------------------------------------------------

std::vector<std::string> drain(MessageStream stream) {
  std::vector<std::string> out;
  while (auto next = stream.next()) out.push_back(describe(*next));
  return out;
}

std::vector<std::string> decode(const std::string& body) {
  return drain(response_to_streaming_message(chunks_of(body, body.size() + 1)));
}

const std::string kCutOff =
    "The model's response was truncated \u2014 it hit the output token limit while generating this tool call. Try "
    "increasing max_tokens for this provider or breaking the task into smaller steps.";
const std::string kUnfinished =
    "A tool call was not completed before the stream ended. Try resending your message or breaking the task into "
    "smaller steps.";

// ---- Recorded transcripts ------------------------------------------------

struct Transcript {
  std::string file;
  std::vector<std::string> expected;
};

std::vector<Transcript> transcripts() {
  const Json standard = json(R"({"service_tier":"standard"})");
  return {
      {"anthropic_text.sse",
       {item(msg("msg_01Text", {text("Hel")})), item(msg("msg_01Text", {text("lo, w\u00f6rld \U0001F600")})),
        item(usage("claude-sonnet-4-5", counts(160, 12, 172, 50, 100), "msg_01Text", "end_turn", standard))}},
      {"anthropic_tool_use.sse",
       {item(msg("msg_02Tool", {text("Listing.")})),
        item(msg("msg_02Tool", {tool("toolu_01A", "developer__shell", {{"command", "ls -la"}, {"cwd", "/tmp"}}, 1)})),
        item(msg("msg_02Tool", {tool("toolu_01B", "time__now", Json::object(), 2)})),
        item(usage("claude-opus-4-1", counts(200, 40, 240), "msg_02Tool", "tool_use", std::nullopt, 0.0125))}},
      {"anthropic_max_tokens.sse",
       {item(msg("msg_03Cut", {tool_error("toolu_early",
                                          kCutOff + "\nReceived 15 characters of arguments; cut off at: \u2026"
                                                    R"({"command": "ec)",
                                          1)})),
        // 102 characters (106 bytes); the last 80 begin after the path.
        item(
            msg("msg_03Cut", {tool_error("toolu_late",
                                         kCutOff + "\nReceived 102 characters of arguments; cut off at: \u2026"
                                                   " \"text\": \"caf\u00e9 \U0001F600 0123456789 0123456789 0123456789 "
                                                   "0123456789 0123456789 01234567",
                                         3)})),
        item(msg("msg_03Cut", {}, true)),
        item(usage("claude-sonnet-4-5", counts(30, 4096, 4126), "msg_03Cut", "max_tokens"))}},
      {"anthropic_thinking.sse",
       {item(msg("msg_04Think", {MessageContentBlock::thinking("The user wants a haiku.", "EqQBCgIYAh")})),
        item(Message::assistant().with_id("msg_04Think").with_redacted_thinking("EmwKAhgBEgy3va")),
        item(msg("msg_04Think", {text("Autumn moon")})),
        item(usage("claude-sonnet-4-5", counts(5, 60, 65), "msg_04Think", "end_turn"))}},
      {"anthropic_refusal.sse",
       {item(msg("msg_05No", {text("I can")})),
        item(usage("claude-sonnet-4-5", counts(8, 3, 11), "msg_05No", "refusal",
                   json(R"({"service_tier":"priority"})"))),
        error_item(ProviderError::refusal("No additional details were provided."))}},
      {"anthropic_refusal_details.sse",
       {error_item(ProviderError::refusal("This request asks for malware.", "cyber"))}},
      {"anthropic_stop_details.sse",
       {item(msg("msg_07Stop", {text("Partial")})),
        item(msg("msg_07Stop", {text(R"(The provider ended the response with: )"
                                     R"({"type":"pause","reason":"server tool time limit","after_s":30})")})),
        // message_stop's own usage replaces the merged figures, under its model.
        item(usage("claude-haiku-4-5-20251001", counts(1, 2, 3), "msg_07Stop", "pause_turn"))}},
      {"anthropic_input_transformations.sse",
       {item(msg("msg_08Drop", {text("Sure.")})),
        item(usage("claude-sonnet-4-5", counts(20, 3, 23), "msg_08Drop", "end_turn",
                   json(R"({"service_tier":"standard","input_transformations":[)"
                        R"({"type":"thinking_dropped","path":"/messages/1/content/0","reason":"signature invalid"},)"
                        R"({"type":"other_change","path":"/system"}]})")))}},
  };
}

TEST(AnthropicStream, RecordedTranscriptsDecodeAlikeWhereverTheBodyIsCut) {
  for (const auto& t : transcripts()) {
    const std::string body = fakes::read_sse_fixture(t.file);
    ASSERT_FALSE(body.empty()) << t.file;
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, body.size()})
      EXPECT_EQ(drain(response_to_streaming_message(chunks_of(body, size))), t.expected)
          << t.file << " in chunks of " << size;
    EXPECT_EQ(drain(response_to_streaming_message_from_lines(lines_of(body))), t.expected) << t.file << " as lines";
  }
}

TEST(AnthropicStream, SkippedLinesAreLoggedAtDebugLevel) {
  base::log::Capture logs;
  drain(response_to_streaming_message(chunks_of(fakes::read_sse_fixture("anthropic_text.sse"), 64)));
  std::vector<std::string> messages;
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.level, base::log::Level::Debug) << record.message;
    messages.push_back(record.message);
  }
  const std::string cut = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_de)";
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Unknown streaming event type: ping",
                "Unknown streaming event type: future_event",
                "Unknown content_block_delta type: unknown variant `citations_delta`, expected one of "
                "`text_delta`, `input_json_delta`, `thinking_delta`, `signature_delta`",
                "Failed to parse streaming event: " + base::parse_json(cut).error().message() + " - Line: " + cut,
                "Failed to parse streaming event: " + base::parse_json("not json at all").error().message() +
                    " - Line: not json at all",
            }));
}

TEST(AnthropicStream, DataLinesWithAndWithoutTheSpaceAndCarriageReturns) {
  const std::string body =
      "event: content_block_delta\r\n"
      "data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\r\n"
      "\r\n"
      ":\r\n"
      "data:  {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\r\n"
      " data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"c\"}}\r\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}";
  // The indented line is no data line; the last one needs no line end; an
  // empty text delta is passed on as it came.
  EXPECT_EQ(decode(body),
            (std::vector<std::string>{item(msg(std::nullopt, {text("a")})), item(msg(std::nullopt, {text("b")})),
                                      item(msg(std::nullopt, {text("")}))}));
  EXPECT_EQ(
      decode(sse({" [DONE] ", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"})),
      std::vector<std::string>{});
}

TEST(AnthropicStream, EventsThatAreNoEventObjectAreSkipped) {
  base::log::Capture logs;
  EXPECT_EQ(decode(sse({"[1]", R"({"index":0})", R"({"type":7})", "", R"({"type":"message_start"})",
                        R"({"type":"content_block_delta","index":0})",
                        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
                        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":1}})",
                        R"({"type":"content_block_delta","index":0,"delta":{"text":"x"}})",
                        R"({"type":"message_delta","delta":"stop"})", R"({"type":"message_stop"})"})),
            std::vector<std::string>{});
  ASSERT_EQ(logs.records().size(), 8u);
  EXPECT_EQ(logs.records()[0].message,
            "Failed to parse streaming event: invalid type: sequence, expected struct "
            "StreamingEvent - Line: [1]");
  EXPECT_EQ(logs.records()[1].message, R"(Failed to parse streaming event: missing field `type` - Line: {"index":0})");
  EXPECT_EQ(logs.records()[4].message,
            "Unknown content_block_delta type: invalid type: null, expected internally tagged enum ContentBlockDelta");
  EXPECT_EQ(logs.records()[5].message, "Unknown content_block_delta type: missing field `text`");
  EXPECT_EQ(logs.records()[7].message, "Unknown content_block_delta type: missing field `type`");
}

// ---- Tool calls ----------------------------------------------------------

std::string tool_start(std::string_view index, std::string_view id, std::string_view name = "t") {
  return fmt::format(
      R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"{}","name":"{}","input":{{}}}}}})",
      index, id, name);
}
std::string input_delta(std::string_view index, std::string_view partial) {
  return fmt::format(
      R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":{}}}}})", index,
      base::to_compact(Json(std::string(partial))));
}
std::string block_stop(std::string_view index) {
  return fmt::format(R"({{"type":"content_block_stop","index":{}}})", index);
}

TEST(AnthropicStream, ArgumentsThatAreNoObjectBecomeToolErrors) {
  const std::string cut = R"({"path": "/a", "text": "hel)";
  const auto truncation = provider_types::json::truncation_error_message(cut);
  ASSERT_TRUE(truncation);
  EXPECT_EQ(
      decode(sse({tool_start("0", "a"), input_delta("0", cut), block_stop("0"), tool_start("1", "b"),
                  input_delta("1", "[1, 2]"), block_stop("1"), tool_start("2", "c"),
                  input_delta("2", "```json\n{\"k\": true}\n```"), block_stop("2")})),
      (std::vector<std::string>{item(msg(std::nullopt, {tool_error("a", *truncation, 0)})),
                                item(msg(std::nullopt, {tool_error("b", "Could not parse tool arguments: [1, 2]", 1)})),
                                item(msg(std::nullopt, {tool("c", "t", {{"k", true}}, 2)}))}));
}

TEST(AnthropicStream, ToolCallsAreKeyedByTheirBlockIndex) {
  // A second start at one index replaces the first; deltas and stops for
  // indexes without a call, or without a usable index, are dropped; a start
  // without an id, a name or an index opens nothing. The last stop's index
  // keeps its low 32 bits: 5.
  EXPECT_EQ(
      decode(sse({tool_start("5", "first"), tool_start("5", "second", "u"), input_delta("5", "{\"n\":"),
                  input_delta("6", "junk"), input_delta("\"5\"", "junk"), input_delta("5", "1}"),
                  R"({"type":"content_block_start","index":7,"content_block":{"type":"tool_use","name":"t"}})",
                  R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"x","name":"t"}})",
                  R"({"type":"content_block_start","index":8,"content_block":{"type":"tool_use","id":"y","name":3}})",
                  block_stop("6"), block_stop("7"), block_stop("4294967301")})),
      (std::vector<std::string>{item(msg(std::nullopt, {tool("second", "u", {{"n", 1}}, 5)}))}));
}

TEST(AnthropicStream, UnfinishedCallsAtTheEndOfTheBodyAreReportedInIndexOrder) {
  // No stop reason: the plain text, whatever the argument text.
  EXPECT_EQ(
      decode(sse({R"({"type":"message_start","message":{"id":"m"}})", tool_start("-2", "neg"), tool_start("9", "nine"),
                  input_delta("9", "{\"a\":1}"), tool_start("0", "zero")})),
      (std::vector<std::string>{
          item(msg("m",
                   {tool_error("neg", kUnfinished + "\nReceived 0 characters of arguments; cut off at: \u2026", -2)})),
          item(msg("m",
                   {tool_error("zero", kUnfinished + "\nReceived 0 characters of arguments; cut off at: \u2026", 0)})),
          item(msg("m", {tool_error("nine",
                                    kUnfinished + "\nReceived 7 characters of arguments; cut off at: \u2026{\"a\":1}",
                                    9)}))}));
}

TEST(AnthropicStream, TheLastEightyCharactersAreCutOnCharacterBoundaries) {
  // 81 characters: a two-byte one first, then 80 of which the first is a
  // four-byte one.
  const std::string tail = "\U0001F600" + std::string(79, 'x');
  EXPECT_EQ(
      decode(sse({tool_start("0", "a"), input_delta("0", "\u00e9" + tail),
                  R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"})),
      (std::vector<std::string>{
          item(msg(std::nullopt,
                   {tool_error("a", kCutOff + "\nReceived 81 characters of arguments; cut off at: \u2026" + tail, 0)})),
          item(msg(std::nullopt, {}, true))}));
}

TEST(AnthropicStream, BlockIndexReadsIntegersOnly) {
  struct Row {
    const char* data;
    std::optional<std::int32_t> expected;
  };
  const Row rows[] = {
      {R"({"index":1})", 1},
      {R"({"index":-1})", -1},
      {R"({"index":4294967297})", 1},
      {R"({"index":2147483648})", std::numeric_limits<std::int32_t>::min()},
      {R"({"index":-9223372036854775808})", 0},
      {R"({"index":9223372036854775807})", -1},
      {R"({"index":9223372036854775808})", kUnset},
      {R"({"index":18446744073709551616})", kUnset},
      {R"({"index":1.0})", kUnset},
      {R"({"index":"1"})", kUnset},
      {R"({"index":null})", kUnset},
      {R"({})", kUnset},
      {R"([1])", kUnset},
  };
  for (const auto& row : rows) EXPECT_EQ(block_index(json(row.data)), row.expected) << row.data;
}

// ---- Reasoning -----------------------------------------------------------

TEST(AnthropicStream, AnyBlockStopEndsTheReasoningBlock) {
  EXPECT_EQ(
      decode(sse(
          {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"pre","signature":7}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"+more"}})",
           tool_start("1", "c"), input_delta("1", "{}"), block_stop("1"),
           R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"late"}})",
           R"({"type":"content_block_start","index":2,"content_block":{"type":"thinking","signature":"only-sig"}})",
           block_stop("9")})),
      (std::vector<std::string>{item(msg(std::nullopt, {MessageContentBlock::thinking("pre+more", "")})),
                                item(msg(std::nullopt, {tool("c", "t", Json::object(), 1)})),
                                item(msg(std::nullopt, {MessageContentBlock::thinking("", "only-sig")}))}));
}

TEST(AnthropicStream, RedactedThinkingWithoutDataIsWarnedAbout) {
  base::log::Capture logs;
  EXPECT_EQ(decode(sse(
                {R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":5}})"})),
            std::vector<std::string>{});
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, base::log::Level::Warn);
  EXPECT_EQ(logs.records()[0].message, "redacted_thinking block missing 'data' field");
}

// ---- Usage, stop reasons and refusals ------------------------------------

TEST(AnthropicStream, UsageWithoutMessageStartTakesTheEventsModel) {
  EXPECT_EQ(
      decode(sse(
          {R"({"type":"message_delta","model":"claude-x","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5,"cost":0.5}})",
           R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":6}})"})),
      (std::vector<std::string>{
          item(usage("claude-x", counts(0, 6, 6), std::nullopt, "end_turn", std::nullopt, 0.5))}));
  // message_stop replaces the counts, keeps the earlier cost, and names the
  // model "unknown" when it gives none.
  EXPECT_EQ(
      decode(sse(
          {R"({"type":"message_start","message":{"id":"m","model":"claude-y","usage":{"input_tokens":3,"output_tokens":1,"cost":0.25}}})",
           R"({"type":"message_stop","usage":{"output_tokens":9}})"})),
      (std::vector<std::string>{item(usage("unknown", counts(0, 9, 9), "m", std::nullopt, std::nullopt, 0.25))}));
  // A message_start without usage and no later figures: no usage item at all.
  EXPECT_EQ(decode(sse({R"({"type":"message_start","message":{"id":"m"}})", R"({"type":"message_stop"})"})),
            std::vector<std::string>{});
}

TEST(AnthropicStream, RefusalEndsTheStreamWithTheExplanationItHas) {
  struct Row {
    const char* details;
    ProviderError expected;
  };
  const Row rows[] = {
      {R"({"explanation":"No.","category":"bio"})", ProviderError::refusal("No.", "bio")},
      {R"({"category":"bio"})", ProviderError::refusal(R"({"category":"bio"})", "bio")},
      {R"({"explanation":3,"category":4})", ProviderError::refusal(R"({"explanation":3,"category":4})")},
      {R"("policy")", ProviderError::refusal(R"("policy")")},
      {"null", ProviderError::refusal("No additional details were provided.")},
  };
  for (const auto& row : rows) {
    const auto refusal =
        fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"refusal","stop_details":{}}}}})", row.details);
    EXPECT_EQ(
        decode(sse({refusal, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"})),
        std::vector<std::string>{error_item(row.expected)})
        << row.details;
  }
  EXPECT_EQ(ProviderError::refusal("No additional details were provided.").display(),
            "Provider refused request: No additional details were provided.");
}

TEST(AnthropicStream, OnlyTheFirstStopReasonCounts) {
  // A refusal after another stop reason still ends the stream, and the usage
  // says "refusal".
  EXPECT_EQ(
      decode(sse({R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":1,"output_tokens":1}}})",
                  R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
                  R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})"})),
      (std::vector<std::string>{item(usage("m", counts(1, 1, 2), std::nullopt, "refusal")),
                                error_item(ProviderError::refusal("No additional details were provided."))}));
  // "max_tokens" reported second is not the stop reason: no output-limit flag.
  EXPECT_EQ(decode(sse({R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
                        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", tool_start("0", "c")})),
            (std::vector<std::string>{item(
                msg(std::nullopt,
                    {tool_error("c", kUnfinished + "\nReceived 0 characters of arguments; cut off at: \u2026", 0)}))}));
}

TEST(AnthropicStream, AReadErrorEndsTheStream) {
  std::vector<base::Result<std::string>> chunks;
  chunks.emplace_back(sse({R"({"type":"message_start","message":{"id":"m","usage":{"output_tokens":1}}})",
                           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"}) +
                      "data: " + tool_start("0", "c"));
  chunks.emplace_back(std::unexpected(base::Error("connection reset")));
  chunks.emplace_back(sse({R"({"type":"message_stop"})"}));
  EXPECT_EQ(
      drain(response_to_streaming_message(base::Stream<base::Result<std::string>>::from_vector(std::move(chunks)))),
      (std::vector<std::string>{item(msg("m", {text("a")})),
                                error_item(ProviderError::stream_decode_error("connection reset"))}));
  // A provider error from the reader is passed on as it is.
  std::vector<base::Result<std::string>> lines;
  lines.emplace_back(std::unexpected(ProviderError::server_error("overloaded").into_error()));
  EXPECT_EQ(drain(response_to_streaming_message_from_lines(
                base::Stream<base::Result<std::string>>::from_vector(std::move(lines)))),
            std::vector<std::string>{error_item(ProviderError::server_error("overloaded"))});
}

}  // namespace
}  // namespace nuvex::formats::anthropic
