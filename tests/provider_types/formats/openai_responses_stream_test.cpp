#include "provider_types/formats/openai_responses_stream.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/temp_dir.hpp"
#include "provider_types/formats/body_lines.hpp"
#include "provider_types/provider_error.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace nuvex::formats {
namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ToolRequest;
using provider_types::ProviderError;

std::string fixture(std::string_view name) {
  std::string text = fakes::read_file(std::string(NUVEX_FIXTURES_DIR) + "/sse/" + std::string(name));
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The body cut into pieces of `size` bytes (0: one piece).
base::Stream<base::Result<std::string>> chunked(std::string_view body, std::size_t size = 0) {
  std::vector<base::Result<std::string>> chunks;
  if (size == 0) size = body.size();
  for (std::size_t i = 0; i < body.size(); i += size) chunks.emplace_back(std::string(body.substr(i, size)));
  return base::Stream<base::Result<std::string>>::from_vector(std::move(chunks));
}

std::vector<ResponsesStreamItem> drain(base::Stream<ResponsesStreamItem> stream) {
  std::vector<ResponsesStreamItem> out;
  while (auto item = stream.next()) out.push_back(std::move(*item));
  return out;
}

std::vector<ResponsesStreamItem> decode(std::string_view body, std::size_t chunk = 0) {
  return drain(responses_api_to_streaming_message(chunked(body, chunk)));
}

// What a result says, with the clock left out, so runs compare equal.
std::string describe(const ResponsesStreamItem& item) {
  if (!item) return "error: " + item.error().message();
  std::string out;
  if (auto m = item->first) {
    m->created = 0;
    out += base::to_compact(to_json(*m));
  }
  if (const auto& u = item->second) {
    out += " usage: " + u->model + " " + base::to_compact(to_json(u->usage)) + " " + u->response_id.value_or("-");
    for (const auto& r : u->finish_reasons.value_or(std::vector<std::string>{})) out += " " + r;
  }
  return out;
}

std::vector<std::string> describe(const std::vector<ResponsesStreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(describe(i));
  return out;
}

const ProviderError& provider_error(const ResponsesStreamItem& item) {
  EXPECT_FALSE(item);
  const auto* e = item.error().find<ProviderError>();
  EXPECT_NE(e, nullptr) << item.error().message();
  return *e;
}

std::string text_of(const Message& m) { return m.as_concat_text(); }

std::string repeat_text(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A "data:" line of a complete event of the given type and members.
std::string event(std::string_view type, std::string_view members = "") {
  return std::string(R"(data: {"type":")") + std::string(type) + R"(","sequence_number":1)" + std::string(members) +
         "}\n\n";
}
std::string delta(std::string_view text) {
  return event("response.output_text.delta",
               std::string(R"(,"item_id":"m","output_index":0,"content_index":0,"delta":)") + Json(text).dump());
}
std::string snapshot(std::string_view type, std::string_view status, std::string_view more = "") {
  return event(type, std::string(R"(,"response":{"id":"resp_s","object":"response","created_at":1,"status":")") +
                         std::string(status) + R"(","model":"gpt-5")" + std::string(more) + "}");
}

TEST(ResponsesStream, StreamsTextDeltasThenTheUsage) {
  const auto items = decode(fixture("responses_text.sse"));
  ASSERT_EQ(items.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(items[i]) << items[i].error().message();
    EXPECT_EQ(items[i]->first->id, "resp_text");
    EXPECT_EQ(items[i]->first->role, conversation::Role::Assistant);
    EXPECT_FALSE(items[i]->second);
  }
  EXPECT_EQ(text_of(*items[0]->first), "Hello");
  EXPECT_EQ(text_of(*items[1]->first), ", w\u00f6rld \U0001F30D");
  // The text went out as deltas, so the final result repeats none of it.
  ASSERT_TRUE(items[2]);
  EXPECT_FALSE(items[2]->first);
  const auto& usage = *items[2]->second;
  EXPECT_EQ(usage.model, "gpt-5-2025-08-07");
  EXPECT_EQ(usage.usage, (conversation::Usage{120, 9, 129, 100, std::nullopt}));
  EXPECT_EQ(usage.response_id, "resp_text");
  EXPECT_EQ(usage.finish_reasons, std::vector<std::string>{"completed"});
}

TEST(ResponsesStream, AnyChunkingGivesTheSameResults) {
  for (const char* name :
       {"responses_text.sse", "responses_function_calls.sse", "responses_reasoning.sse", "responses_incomplete.sse",
        "responses_error_event.sse", "responses_malformed_line.sse", "responses_bad_arguments.sse"}) {
    const std::string body = fixture(name);
    const auto whole = describe(decode(body));
    for (std::size_t size : {1, 2, 7, 64, 1024}) EXPECT_EQ(describe(decode(body, size)), whole) << name << " " << size;
    std::string crlf;
    for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(describe(decode(crlf, 5)), whole) << name << " CRLF";
  }
}

TEST(ResponsesStream, ToolCallsArriveWholeInTheFinalMessage) {
  const auto items = decode(fixture("responses_function_calls.sse"));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  const Message& m = *items[0]->first;
  EXPECT_EQ(m.id, "resp_calls");
  EXPECT_FALSE(m.metadata.output_token_limit_reached);
  ASSERT_EQ(m.content.size(), 2u);
  const auto& weather = *m.content[0].as<ToolRequest>();
  EXPECT_EQ(weather.id, "call_weather");
  EXPECT_EQ(weather.tool_call->name, "weather__get");
  EXPECT_EQ(weather.tool_call->arguments, Json::parse(R"({"city":"Paris"})"));
  const auto& clock = *m.content[1].as<ToolRequest>();
  EXPECT_EQ(clock.id, "call_time");
  EXPECT_EQ(clock.tool_call->arguments, Json::parse(R"({"tz":"Europe/Paris","fields":["h","m"]})"));
  EXPECT_EQ(items[0]->second->usage, (conversation::Usage{310, 41, 351, 0, 256}));
}

TEST(ResponsesStream, ReasoningSummaryComesBeforeTheAnswer) {
  const auto items = decode(fixture("responses_reasoning.sse"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text_of(*items[0]->first), "It is 3 m.");
  const Message& last = *items[1]->first;
  // The answer was streamed; only the reasoning is new.
  ASSERT_EQ(last.content.size(), 1u);
  EXPECT_EQ(last.content[0], MessageContentBlock::thinking("Checking the units.\nConverting to metres.", ""));
  EXPECT_EQ(items[1]->second->model, "o4-mini");
  EXPECT_EQ(items[1]->second->usage, (conversation::Usage{50, 400, 450, std::nullopt, std::nullopt}));
}

TEST(ResponsesStream, CutAtTheOutputLimit) {
  // The half-written call is dropped, leaving only the marker.
  const auto items = decode(fixture("responses_incomplete.sse"));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  const Message& marker = *items[0]->first;
  EXPECT_EQ(marker.id, "resp_cut");
  EXPECT_TRUE(marker.content.empty());
  EXPECT_TRUE(marker.metadata.output_token_limit_reached);
  EXPECT_EQ(items[0]->second->finish_reasons, std::vector<std::string>{"max_output_tokens"});
  EXPECT_EQ(items[0]->second->usage.total_tokens, 36);

  // With a finished call beside it, the call is kept and the message flagged.
  const std::string kept =
      R"({"type":"function_call","status":"completed","call_id":"c1","name":"f","arguments":"{}"})";
  const std::string cut =
      R"({"type":"function_call","status":"in_progress","call_id":"c2","name":"f","arguments":"{"})";
  const auto flagged =
      decode(snapshot("response.incomplete", "incomplete",
                      R"(,"incomplete_details":{"reason":"max_tokens"},"output":[)" + kept + "," + cut + "]"));
  ASSERT_EQ(flagged.size(), 1u);
  const Message& m = *flagged[0]->first;
  ASSERT_EQ(m.content.size(), 1u);
  EXPECT_EQ(m.content[0].as<ToolRequest>()->id, "c1");
  EXPECT_TRUE(m.metadata.output_token_limit_reached);
  EXPECT_EQ(m.id, "resp_s");

  const auto filtered =
      decode(snapshot("response.incomplete", "incomplete", R"(,"incomplete_details":{"reason":"content_filter"})"));
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_FALSE(filtered[0]->first);
  EXPECT_EQ(filtered[0]->second->finish_reasons, std::vector<std::string>{"content_filter"});
}

TEST(ResponsesStream, FailuresInsideAnOkStreamEndIt) {
  const auto errored = decode(fixture("responses_error_event.sse"));
  ASSERT_EQ(errored.size(), 2u);
  EXPECT_EQ(text_of(*errored[0]->first), "Partial");
  const auto& e = provider_error(errored[1]);
  EXPECT_EQ(e.kind(), ProviderError::Kind::RequestFailed);
  EXPECT_EQ(e.text(), R"(Responses API error: {"type":"server_error","code":"server_error",)"
                      R"("message":"The server had an error while processing your request."})");

  const auto failed = decode(fixture("responses_failed.sse"));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(provider_error(failed[0]).display(),
            R"(Request failed: Responses API failed: {"code":"rate_limit_exceeded","message":"Slow down"})");

  // Without "error" the event does not read, which is a decode error.
  const auto no_error = decode(event("response.failed", R"(,"response":{"id":"r"})"));
  ASSERT_EQ(no_error.size(), 1u);
  EXPECT_EQ(provider_error(no_error[0]).kind(), ProviderError::Kind::NetworkError);
}

TEST(ResponsesStream, MalformedPayloadsAreDecodeErrors) {
  const auto items = decode(fixture("responses_malformed_line.sse"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text_of(*items[0]->first), "ok");
  const auto& e = provider_error(items[1]);
  EXPECT_EQ(e.kind(), ProviderError::Kind::NetworkError);
  EXPECT_TRUE(e.display().starts_with(
      "Network error: Stream decode error: Failed to parse Responses stream event: parse error at line 1"))
      << e.display();
  EXPECT_TRUE(e.display().ends_with(R"(: "{\"type\":\"response.output_text.delta\",\"sequence_number\":2,)"
                                    R"(\"item_id\":\"m\",\"output_index\":0,\"content_ind")"))
      << e.display();

  struct Case {
    std::string body;
    std::string error;  // part of the display text
  };
  const std::vector<Case> cases = {
      {R"(data: {"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"x"})",
       R"(missing field `sequence_number`: "{\"type\":\"response.output_text.delta\",\"item_id\":\"m\",)"
       R"(\"output_index\":0,\"content_index\":0,\"delta\":\"x\"}")"},
      {event("response.output_item.added", R"(,"output_index":0,"item":{"type":"web_search_call"})"),
       "unknown variant `web_search_call`, expected one of `reasoning`, `message`, `function_call`: \"{"},
      {"data:\n", R"(: "")"},
      {"data: [DONE] \n", R"(: "[DONE] ")"},
      {" data: {\"type\":\"keepalive\"}\n", R"(: " data: {\"type\":\"keepalive\"}")"},
      {"data: {\"type\":\"keepalive\"}\t\x01\n", R"(: "{\"type\":\"keepalive\"}\t\u{1}")"},
  };
  for (const auto& c : cases) {
    const auto out = decode(c.body);
    ASSERT_EQ(out.size(), 1u) << c.body;
    const auto& err = provider_error(out[0]);
    EXPECT_EQ(err.kind(), ProviderError::Kind::NetworkError) << c.body;
    EXPECT_NE(err.display().find(c.error), std::string::npos) << err.display();
  }

  // An item the reader does not know fails even inside the final snapshot,
  // after all text has gone out.
  const auto late = decode(
      delta("Hi") + snapshot("response.completed", "completed", R"(,"output":[{"type":"image_generation_call"}])"));
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(text_of(*late[0]->first), "Hi");
  EXPECT_EQ(provider_error(late[1]).kind(), ProviderError::Kind::NetworkError);
}

TEST(ResponsesStream, LinesThatCarryTheSameEvent) {
  const std::string payload = R"({"type":"response.output_text.delta","sequence_number":1,"item_id":"m",)"
                              R"("output_index":0,"content_index":0,"delta":"Hi"})";
  for (const std::string& line : {"data: " + payload, "data:" + payload, payload}) {
    const auto items = decode("event: response.output_text.delta\nid: 7\n: comment\n\n   \n" + line + "\n");
    ASSERT_EQ(items.size(), 1u) << line;
    ASSERT_TRUE(items[0]) << items[0].error().message();
    EXPECT_EQ(text_of(*items[0]->first), "Hi");
  }
}

TEST(ResponsesStream, DoneEndsTheStreamWhateverFollows) {
  for (const std::string done : {"data: [DONE]", "data:[DONE]", "[DONE]"}) {
    const auto items = decode(delta("a") + done + "\n" + delta("b") + "this is not JSON\n");
    ASSERT_EQ(items.size(), 1u) << done;
    EXPECT_EQ(text_of(*items[0]->first), "a");
  }
}

TEST(ResponsesStream, EventsThisReaderDoesNotKnowAreSkipped) {
  const auto items =
      decode(R"(data: {"type":"response.reasoning_summary_text.delta","delta":7})"
             "\n"
             R"(data: {"sequence_number":1})"
             "\n"
             R"(data: {"type":5})"
             "\n"
             R"(data: ["an array"])"
             "\n" +
             event("keepalive") +
             event("response.output_text.done", R"(,"item_id":"m","output_index":0,"content_index":0,"text":"x")") +
             delta("ok"));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  EXPECT_EQ(text_of(*items[0]->first), "ok");
}

TEST(ResponsesStream, FinalAssembly) {
  const std::string message_item =
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Whole"},)"
      R"({"type":"refusal","refusal":"Nope"},{"type":"reasoning_text","text":"Why"},)"
      R"({"type":"tool_call","id":"tc","name":"f","arguments":"{\"a\":1}"}]})";
  const auto item_done = [&](const std::string& item) {
    return event("response.output_item.done", R"(,"output_index":0,"item":)" + item);
  };

  // Text that never came as deltas is in the final message.
  const auto whole = decode(item_done(message_item));
  ASSERT_EQ(whole.size(), 1u);
  const Message& m = *whole[0]->first;
  ASSERT_EQ(m.content.size(), 4u);
  EXPECT_FALSE(m.id);
  EXPECT_EQ(m.content[0], MessageContentBlock::text("Whole"));
  EXPECT_EQ(m.content[1], MessageContentBlock::text("Nope"));
  EXPECT_EQ(m.content[2], MessageContentBlock::thinking("Why", ""));
  EXPECT_EQ(m.content[3].as<ToolRequest>()->tool_call->arguments, Json::parse(R"({"a":1})"));
  EXPECT_FALSE(whole[0]->second);

  // After a streamed refusal, answer text and refusals are not repeated.
  const auto streamed =
      decode(event("response.refusal.delta", R"(,"item_id":"m","output_index":0,"content_index":0,"delta":"No")") +
             event("response.output_text.delta", R"(,"item_id":"m","output_index":0,"content_index":0,"delta":"")") +
             item_done(message_item));
  ASSERT_EQ(streamed.size(), 2u);
  EXPECT_EQ(text_of(*streamed[0]->first), "No");
  ASSERT_EQ(streamed[1]->first->content.size(), 2u);
  EXPECT_EQ(streamed[1]->first->content[0], MessageContentBlock::thinking("Why", ""));

  const auto dup = decode(item_done(R"({"type":"function_call","call_id":"c","name":"f","arguments":""})") +
                          item_done(R"({"type":"function_call","call_id":"c","name":"f","arguments":""})"));
  ASSERT_EQ(dup.size(), 1u);
  ASSERT_FALSE(dup[0]);
  EXPECT_EQ(dup[0].error().message(), "Responses tool calls contain duplicate ID after Unicode tag sanitization");

  const auto no_id = decode(item_done(R"({"type":"function_call","name":"f","arguments":""})"));
  ASSERT_FALSE(no_id.at(0));
  EXPECT_EQ(no_id[0].error().find<ProviderError>(), nullptr);
  EXPECT_EQ(no_id[0].error().message(), "Responses function_call output missing call_id and id");

  const auto usage_only = decode(
      snapshot("response.created", "in_progress") +
      snapshot("response.completed", "completed", R"(,"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3})"));
  ASSERT_EQ(usage_only.size(), 1u);
  EXPECT_FALSE(usage_only[0]->first);
  EXPECT_EQ(usage_only[0]->second->usage, (conversation::Usage{1, 2, 3, std::nullopt, std::nullopt}));

  EXPECT_TRUE(decode("").empty());
  EXPECT_TRUE(decode(": only a comment\n\n").empty());
}

// Unreadable arguments must never run the tool with none in their place.
TEST(ResponsesStream, UnreadableArgumentsBecomeAnErrorCall) {
  const auto items = decode(fixture("responses_bad_arguments.sse"));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  const Message& m = *items[0]->first;
  ASSERT_EQ(m.content.size(), 3u);
  const auto& cut = *m.content[0].as<ToolRequest>();
  EXPECT_EQ(cut.id, "call_cut");
  ASSERT_FALSE(cut.tool_call);
  EXPECT_EQ(cut.tool_call.error().code, -32602);
  EXPECT_EQ(cut.tool_call.error().message,
            provider_types::json::truncation_error_message(R"({"command": "ls -la /tm)"));
  EXPECT_EQ(m.content[1].as<ToolRequest>()->tool_call->arguments, Json::parse(R"({"command":"pwd"})"));
  EXPECT_EQ(m.content[2].as<ToolRequest>()->tool_call->arguments, Json::object());
}

// Nesting that would overflow the stack once the message is copied.
TEST(ResponsesStream, DeeplyNestedArgumentsBecomeAnErrorCall) {
  const std::string deep = repeat_text("{\"a\":", 60000) + "1" + std::string(60000, '}');
  const auto items = decode(event(
      "response.output_item.done",
      R"(,"output_index":0,"item":{"type":"function_call","status":"completed","call_id":"c","name":"f","arguments":)" +
          Json(deep).dump() + "}"));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]) << items[0].error().message();
  const auto& call = *items[0]->first->content.at(0).as<ToolRequest>();
  ASSERT_FALSE(call.tool_call);
  EXPECT_EQ(call.tool_call.error().code, -32602);
  EXPECT_EQ(call.tool_call.error().message, provider_types::json::truncation_error_message(deep));
}

TEST(ResponsesStream, ReadErrorsPassThrough) {
  std::vector<base::Result<std::string>> chunks;
  chunks.emplace_back(delta("a"));
  chunks.emplace_back(base::fail("connection reset"));
  chunks.emplace_back(delta("never"));
  const auto items = drain(
      responses_api_to_streaming_message(base::Stream<base::Result<std::string>>::from_vector(std::move(chunks))));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text_of(*items[0]->first), "a");
  ASSERT_FALSE(items[1]);
  EXPECT_EQ(items[1].error().message(), "connection reset");
}

// A sender that never ends a line must not grow the buffer without bound.
TEST(ResponsesStream, LineOverTheCapEndsTheStream) {
  const std::string body = delta("a") + "data: " + std::string(BodyLines::kMaxLine, 'x') + "\n\n" + delta("never");
  for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20, std::size_t{0}}) {
    const auto items = decode(body, size);
    ASSERT_EQ(items.size(), 2u) << size;
    EXPECT_EQ(text_of(*items[0]->first), "a");
    ASSERT_FALSE(items[1]);
    EXPECT_EQ(items[1].error().message(), "line longer than 16777216 bytes");
  }
}

TEST(ResponsesStream, CancelledWaitIsNotTheEnd) {
  auto stream = responses_api_to_streaming_message(chunked(delta("a") + snapshot("response.completed", "completed")));
  base::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(stream.next(cancelled));
  const auto items = drain(std::move(stream));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text_of(*items[0]->first), "a");
  EXPECT_TRUE(items[1]->second);
}

TEST(ResponsesStream, FieldNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"event: x", "event"},
      {"data", "data"},
      {"retry:10", "retry"},
      {"x-id_2: y", "x-id_2"},
      {":", ""},
      {"{\"a\":1}", std::nullopt},
      {"my field: x", std::nullopt},
      {"caf\u00e9: x", std::nullopt},
      {"[DONE]", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    const auto name = sse_field_name(line);
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, expected) << line;
  }
}

}  // namespace
}  // namespace nuvex::formats
