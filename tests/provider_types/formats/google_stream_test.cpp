#include "provider_types/formats/google_stream.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "fakes/sse_replay.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::formats::google {
namespace {

using fakes::chunks_of;
using fakes::lines_of;
using fakes::sse;

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using conversation::ToolRequest;
using conversation::Usage;
using provider_types::MessageStream;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;

// ---- Building and describing stream items -------------------------------
//
// Items are compared as one line of text each. The creation time is left
// out, and every generated id reads "<uuid>" (the ids themselves have a test
// of their own).

// Lower-case hyphenated version 4: "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx", N one of 8, 9, a, b.
bool is_uuid(std::string_view text) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (kShape[i] == 'x'   ? !hex
        : kShape[i] == 'N' ? std::string_view("89ab").find(c) == std::string_view::npos
                           : c != kShape[i])
      return false;
  }
  return true;
}

std::string without_uuids(std::string_view text) {
  constexpr std::size_t kLength = 36;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_uuid(text.substr(i, kLength))) {
      out += "<uuid>";
      i += kLength;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string describe(const ProviderUsage& u) {
  Json out = Json::object();
  out["model"] = u.model;
  out["usage"] = to_json(u.usage);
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
  return without_uuids(out.empty() ? "nothing" : out);
}

std::string item(std::optional<Message> message, std::optional<ProviderUsage> usage = std::nullopt) {
  return describe(MessageStreamItem(std::pair(std::move(message), std::move(usage))));
}
std::string error_item(ProviderError error) { return describe(MessageStreamItem(std::unexpected(std::move(error)))); }

// A reply chunk as the decoder makes it: the stream's id, one block.
std::string chunk(MessageContentBlock block) {
  Message m = Message::assistant();
  m.id = "00000000-0000-4000-8000-000000000000";
  m.content.push_back(std::move(block));
  return item(std::move(m));
}

MessageContentBlock text(std::string t) { return MessageContentBlock::text(std::move(t)); }
MessageContentBlock thinking(std::string t, std::string signature = "") {
  return MessageContentBlock::thinking(std::move(t), std::move(signature));
}
MessageContentBlock call(std::string id, std::string name, std::optional<Json> args,
                         std::optional<std::string> signature = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(args);
  std::optional<Json> metadata;
  if (signature) metadata = Json{{"thoughtSignature", *signature}};
  return MessageContentBlock(ToolRequest{std::move(id), std::move(params), std::move(metadata), std::nullopt});
}
MessageContentBlock bad_name(std::string id, std::string name) {
  mcp::ErrorData error{-32600,
                       fmt::format("The provided function name '{}' had invalid characters, it must match this "
                                   "regex [a-zA-Z0-9_-]+",
                                   name),
                       std::nullopt};
  return MessageContentBlock(ToolRequest{std::move(id), std::unexpected(std::move(error)), std::nullopt, std::nullopt});
}

std::string usage_item(std::string model, Usage counts, std::optional<std::string> id,
                       std::optional<std::string> finish) {
  ProviderUsage u(std::move(model), counts);
  u.response_id = std::move(id);
  if (finish) u.finish_reasons = std::vector<std::string>{*finish};
  return item(std::nullopt, std::move(u));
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

// The warnings among the captured records (usage lookups also log at debug level).
std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

// ---- Recorded transcripts ------------------------------------------------

struct Transcript {
  std::string file;
  std::vector<std::string> expected;
};

std::vector<Transcript> transcripts() {
  return {
      {"gemini_split_chunk.sse",
       {chunk(text("Hello")), chunk(text("!")), usage_item("unknown", counts(4, 2, 6), "r-S1", "STOP")}},
      {"gemini_broken_line.sse", {chunk(text("one")), chunk(text("three"))}},
      {"gemini_thought_then_call.sse",
       {chunk(thinking("Plan: list files.", "U0lHLTE=")),
        chunk(call("call-1", "developer__shell", Json{{"command", "ls"}}, "U0lHLTE=")),
        chunk(thinking("unsigned thought")), chunk(text("Here.")),
        chunk(call("call-2", "read", Json::object(), "U0lHLTI=")), chunk(call("call-3", "stat", {}, "U0lHLTI=")),
        usage_item("gemini-3-pro", counts(10, 12, 22, 3), "r-T2", "STOP")}},
      {"gemini_call_without_id.sse",
       {chunk(call("<uuid>", "developer__shell", Json{{"command", "pwd"}})), chunk(bad_name("call-9", "list files")),
        chunk(bad_name("", "")), chunk(text("both")), usage_item("", counts({}, 7, 7), {}, {})}},
      {"gemini_error.sse",
       {chunk(text("Work")), error_item(ProviderError::request_failed(
                                 "Google API error (RESOURCE_EXHAUSTED): Quota exceeded for this project."))}},
  };
}

TEST(GoogleStream, RecordedTranscriptsDecodeAlikeWhereverTheBodyIsCut) {
  for (const auto& t : transcripts()) {
    const std::string body = fakes::read_sse_fixture(t.file);
    ASSERT_FALSE(body.empty()) << t.file;
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, body.size()})
      EXPECT_EQ(drain(response_to_streaming_message(chunks_of(body, size))), t.expected)
          << t.file << " in chunks of " << size;
    EXPECT_EQ(drain(response_to_streaming_message_from_lines(lines_of(body))), t.expected) << t.file << " as lines";
  }
}

TEST(GoogleStream, OneRandomIdPerReplyAndFreshIdsForCallsWithoutOne) {
  const std::string body = fakes::read_sse_fixture("gemini_call_without_id.sse");
  std::set<std::string> message_ids;
  std::set<std::string> reply_ids;
  std::string call_id;
  for (int run = 0; run < 2; ++run) {
    auto stream = response_to_streaming_message(chunks_of(body, body.size()));
    std::set<std::string> ids;
    while (auto next = stream.next()) {
      ASSERT_TRUE(*next);
      if (!(*next)->first) continue;
      const Message& m = *(*next)->first;
      ASSERT_TRUE(m.id && is_uuid(*m.id)) << m.id.value_or("none");
      ids.insert(*m.id);
      if (call_id.empty()) call_id = m.content.at(0).as<ToolRequest>()->id;
    }
    ASSERT_EQ(ids.size(), 1u);
    reply_ids.insert(*ids.begin());
  }
  EXPECT_EQ(reply_ids.size(), 2u);
  EXPECT_TRUE(is_uuid(call_id)) << call_id;
  EXPECT_FALSE(reply_ids.contains(call_id));
}

// ---- Framing -------------------------------------------------------------

TEST(GoogleStream, FramingOfLinesAndBrokenPayloads) {
  const std::string one = R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})";
  base::log::Capture capture;
  // "data:" without the space, and bare lines without a pending text, carry
  // nothing; a broken payload is logged; "[DONE]" ends the lines.
  EXPECT_EQ(
      decode(fmt::format("data:{}\n{}\ndata: {{\"x\" 1}}\ndata: {}\ndata: [DONE]\ndata: {}\n", one, one, one, one)),
      std::vector<std::string>{chunk(text("a"))});
  const auto logged = warnings(capture);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Failed to parse streaming chunk: ")) << logged[0];

  // A continuation that breaks the pending text drops it, and decoding goes on.
  EXPECT_EQ(decode(sse({R"({"candidates":[)", "}", one})), std::vector<std::string>{chunk(text("a"))});
  // "event:", "id:" and "retry:" lines are skipped even while a text is pending.
  EXPECT_EQ(
      decode("data: {\"candidates\":[{\"content\":\nevent: x\nid: 2\nretry: 9\n{\"parts\":[{\"text\":\"b\"}]}}]}\n"),
      std::vector<std::string>{chunk(text("b"))});
  // A value other than an object is read as a chunk without content.
  EXPECT_EQ(decode(sse({"[1,2]", "7", one})), std::vector<std::string>{chunk(text("a"))});
}

TEST(GoogleStream, PendingTextIsDroppedPastItsCap) {
  static_assert(kMaxPendingJson == BodyLines::kMaxLine);
  // Under a cap of 24 bytes: `["` and three 7-byte pieces fill 23; the
  // fourth piece goes past it, so the pending text is dropped with the
  // warning, its closing line is a bare line again, and the next chunk
  // decodes on its own.
  const std::string after = R"({"candidates":[{"content":{"parts":[{"text":"after"}]}}]})";
  const std::string body = "data: [\"\naaaaaaa\naaaaaaa\naaaaaaa\naaaaaaa\n\"]\ndata: " + after + "\n";
  for (std::size_t size : {std::size_t{1}, std::size_t{5}, body.size()}) {
    base::log::Capture capture;
    EXPECT_EQ(drain(response_to_streaming_message(chunks_of(body, size), 24)),
              std::vector<std::string>{chunk(text("after"))});
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{"Failed to parse streaming chunk: unfinished JSON text longer than 24 bytes"});
  }
  // A chunk cut over two lines completes under a cap of exactly its size.
  const std::string split = "data: " + after.substr(0, 20) + "\ndata: " + after.substr(20) + "\n";
  base::log::Capture quiet;
  EXPECT_EQ(drain(response_to_streaming_message(chunks_of(split, 3), after.size())),
            std::vector<std::string>{chunk(text("after"))});
  EXPECT_TRUE(warnings(quiet).empty());
  EXPECT_TRUE(drain(response_to_streaming_message(chunks_of(split, 3), after.size() - 1)).empty());
  EXPECT_EQ(warnings(quiet).size(), 1u);
}

TEST(GoogleStream, ReadErrorsAndErrorChunksEndTheStream) {
  std::vector<base::Result<std::string>> chunks;
  chunks.emplace_back(sse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"}));
  chunks.emplace_back(std::unexpected(base::Error("connection reset")));
  chunks.emplace_back(sse({R"({"candidates":[{"content":{"parts":[{"text":"b"}]}}]})"}));
  EXPECT_EQ(
      drain(response_to_streaming_message(base::Stream<base::Result<std::string>>::from_vector(std::move(chunks)))),
      (std::vector<std::string>{chunk(text("a")), error_item(ProviderError::stream_decode_error("connection reset"))}));

  // An error object without status or message, after usage was seen: the
  // error is the last item and no usage follows.
  EXPECT_EQ(
      decode(sse({R"({"usageMetadata":{"promptTokenCount":1},"modelVersion":"m"})", R"({"error":{"code":500}})"})),
      std::vector<std::string>{error_item(ProviderError::request_failed("Google API error (UNKNOWN): Unknown error"))});
  EXPECT_EQ(
      decode(sse({R"({"error":"overloaded"})"})),
      std::vector<std::string>{error_item(ProviderError::request_failed("Google API error (UNKNOWN): Unknown error"))});
}

// ---- Usage ---------------------------------------------------------------

TEST(GoogleStream, UsageCounts) {
  struct Row {
    std::string metadata;
    Usage expected;
  };
  const std::int32_t max = std::numeric_limits<std::int32_t>::max();
  const std::vector<Row> rows = {
      {R"({"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":7})", counts(10, 12, 22)},
      {R"({"thoughtsTokenCount":7})", counts({}, 7, 7)},
      {R"({"promptTokenCount":10})", counts(10, {}, 10)},
      {R"({"promptTokenCount":10,"candidatesTokenCount":5,"totalTokenCount":99,"cachedContentTokenCount":4})",
       counts(10, 5, 99, 4)},
      {R"({"promptTokenCount":2147483647,"candidatesTokenCount":2147483647})", counts(max, max, max)},
      {R"({"promptTokenCount":5000000000})", counts(max, {}, max)},
      // Negative, fractional and text counts are not counts.
      {R"({"promptTokenCount":-1,"candidatesTokenCount":2.5,"thoughtsTokenCount":"3","totalTokenCount":null})",
       counts({}, {}, {})},
      {R"({})", counts({}, {}, {})},
  };
  for (const auto& row : rows) {
    Json chunk = Json::object();
    chunk["usageMetadata"] = base::parse_json(row.metadata).value();
    EXPECT_EQ(to_json(get_usage(chunk)), to_json(row.expected)) << row.metadata;
  }
  EXPECT_EQ(to_json(get_usage(Json::object())), to_json(Usage{}));
}

TEST(GoogleStream, TheLastUsageSeenClosesTheStream) {
  // A usage with neither input nor output does not replace the stored one;
  // the model is "modelVersion" of the chunk that carried the usage.
  EXPECT_EQ(decode(sse({R"({"usageMetadata":{"promptTokenCount":1},"modelVersion":"m1","responseId":"a"})",
                        R"({"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":3},"responseId":"b"})",
                        R"({"usageMetadata":{"cachedContentTokenCount":9},"modelVersion":"m3"})",
                        R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"})),
            std::vector<std::string>{usage_item("unknown", counts(2, 3, 5), "b", "MAX_TOKENS")});
  // "[DONE]" before any usage: no usage item at all.
  EXPECT_EQ(decode(sse({R"({"candidates":[{"finishReason":"STOP"}],"responseId":"r"})", "[DONE]"})),
            std::vector<std::string>{});
}

// ---- Parts ---------------------------------------------------------------

TEST(GoogleStream, PartsAndTheSignatureSlot) {
  std::optional<std::string> last;
  auto part = [&](std::string_view json) {
    auto block = process_response_part_impl(base::parse_json(json).value(), last);
    return block ? chunk(std::move(*block)) : std::string("none");
  };
  base::log::Capture capture;
  EXPECT_EQ(part(R"({"text":5})"), "none");
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"Google response part has 'text' field but it's not a string: 5"});
  EXPECT_EQ(part(R"({"text":"","thoughtSignature":"S"})"), "none");
  EXPECT_EQ(last, "S");
  // A thought takes only its own signature, never the stored one.
  EXPECT_EQ(part(R"({"text":"t","thought":true})"), chunk(thinking("t")));
  EXPECT_EQ(part(R"({"functionCall":{"id":"c","name":"f"}})"), chunk(call("c", "f", {}, "S")));
  EXPECT_EQ(part(R"({"functionCall":{"id":"d","name":"f","args":null},"thoughtSignature":"T"})"),
            chunk(call("d", "f", Json::object(), "T")));
  EXPECT_EQ(last, "T");
  EXPECT_EQ(part(R"({"functionCall":{"id":"e","name":"f.g"},"thoughtSignature":"U"})"), chunk(bad_name("e", "f.g")));
  EXPECT_EQ(part(R"({"functionCall":"x"})"), chunk(bad_name("<uuid>", "")));
  EXPECT_EQ(part(R"({"executableCode":{}})"), "none");
  EXPECT_EQ(base::to_compact(metadata_with_signature("Z")), R"({"thoughtSignature":"Z"})");
}

}  // namespace
}  // namespace nuvex::formats::google
