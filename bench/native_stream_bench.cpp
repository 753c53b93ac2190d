// Decoding the streamed replies of the providers with wire formats of their
// own: for each format a ~10 MB transcript of small text deltas with a tool
// call now and then, fed in 1 KB body chunks as the HTTP client hands them
// over, beside the floor of the same run: nlohmann's bare parse of the same
// "data:" payloads. A decoder should cost no more than about 1.6 times its
// floor (the Decode row's time over the JsonParse row's of the same format).
//
// Each format adds a transcript builder and the two rows; the chunk feeder
// and the floor are shared.
//
// Building a request body is measured the same way: a 1,000-message
// conversation with 40 tools, beside writing the finished body as compact
// text (the Build row's time over the Write row's; aim: 3 times at most).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "provider_types/formats/anthropic_request.hpp"
#include "provider_types/formats/anthropic_stream.hpp"
#include "provider_types/formats/google_request.hpp"
#include "provider_types/formats/google_stream.hpp"
#include "sse_floor.hpp"

namespace {

using nuvex::base::CancellationToken;
using nuvex::base::Json;
using nuvex::base::Result;
using nuvex::base::Stream;

constexpr std::size_t kTranscriptBytes = 10 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 1024;

constexpr std::string_view kWords[] = {"The ", "parser ", "reads ", "each ", "line ", "once, ",
                                       "and ", "keeps ",  "only ",  "what ", "it ",   "needs.\n"};

// Each chunk is its own string, as the HTTP client hands them over.
Stream<Result<std::string>> chunks_of(const std::string& body) {
  return Stream<Result<std::string>>([&body, at = std::size_t{0}](const CancellationToken&) mutable {
    if (at >= body.size()) return std::optional<Result<std::string>>();
    std::string chunk = body.substr(at, kChunkBytes);
    at += kChunkBytes;
    return std::optional<Result<std::string>>(std::move(chunk));
  });
}

template <class Decode>
void run_decoder(benchmark::State& state, const std::string& body, Decode decode) {
  std::size_t items = 0;
  for (auto _ : state) {
    auto stream = decode(chunks_of(body));
    items = 0;
    while (auto item = stream.next()) {
      if (!*item) state.SkipWithError(item->error().display().c_str());
      ++items;
    }
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

// ---- Anthropic Messages ---------------------------------------------------

std::string anthropic_event(std::string_view type, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data);
}

std::string build_anthropic_transcript() {
  std::string body;
  body.reserve(kTranscriptBytes + 4096);
  body += anthropic_event("message_start",
                          R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message",)"
                          R"("role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"stop_reason":null,)"
                          R"("stop_sequence":null,"usage":{"input_tokens":2095,"cache_creation_input_tokens":0,)"
                          R"("cache_read_input_tokens":1800,"output_tokens":1,"service_tier":"standard"}}})");
  int index = 0;
  const auto open_text = [&] {
    body += anthropic_event("content_block_start", fmt::format(R"({{"type":"content_block_start","index":{},)"
                                                               R"("content_block":{{"type":"text","text":""}}}})",
                                                               index));
  };
  const auto stop_block = [&] {
    body += anthropic_event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
    ++index;
  };
  open_text();
  for (std::size_t n = 0; body.size() < kTranscriptBytes; ++n) {
    if (n % 400 != 399) {
      body += anthropic_event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":{},)"
                                                                 R"("delta":{{"type":"text_delta","text":{}}}}})",
                                                                 index, nuvex::base::to_compact(Json(kWords[n % 12]))));
      if (n % 1000 == 500) body += anthropic_event("ping", R"({"type": "ping"})");
      continue;
    }
    // A tool call whose arguments arrive in small fragments, then more text.
    stop_block();
    body += anthropic_event("content_block_start",
                            fmt::format(R"({{"type":"content_block_start","index":{},"content_block":)"
                                        R"({{"type":"tool_use","id":"toolu_{:08}","name":"developer__shell",)"
                                        R"("input":{{}}}}}})",
                                        index, n));
    for (std::string_view part : {R"({\"com)", R"(mand\")", R"(: \"ls)", R"( -la \/)", R"(tmp\"})"})
      body += anthropic_event("content_block_delta",
                              fmt::format(R"({{"type":"content_block_delta","index":{},)"
                                          R"("delta":{{"type":"input_json_delta","partial_json":"{}"}}}})",
                                          index, part));
    stop_block();
    open_text();
  }
  stop_block();
  body += anthropic_event("message_delta",
                          R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                          R"("usage":{"output_tokens":90000}})");
  body += anthropic_event("message_stop", R"({"type":"message_stop"})");
  return body;
}

const std::string& anthropic_transcript() {
  static const std::string body = build_anthropic_transcript();
  return body;
}

void DecodeAnthropicStream(benchmark::State& state) {
  run_decoder(state, anthropic_transcript(), nuvex::formats::anthropic::response_to_streaming_message);
}
BENCHMARK(DecodeAnthropicStream)->Unit(benchmark::kMillisecond);

void JsonParseAnthropicPayloads(benchmark::State& state) { run_bare_sse_parse(state, anthropic_transcript()); }
BENCHMARK(JsonParseAnthropicPayloads)->Unit(benchmark::kMillisecond);

// ---- Gemini generateContent --------------------------------------------------

std::string gemini_chunk(std::string_view parts, bool last = false) {
  std::string usage = last ? R"(,"usageMetadata":{"promptTokenCount":2095,"candidatesTokenCount":90000,)"
                             R"("totalTokenCount":92095,"thoughtsTokenCount":120})"
                           : "";
  return fmt::format(R"(data: {{"candidates":[{{"content":{{"parts":[{}],"role":"model"}},"index":0{}}}]{},)"
                     R"("modelVersion":"gemini-2.5-pro","responseId":"b4dWaPPQLZuQ1PIPq_nDwQs"}})"
                     "\r\n\r\n",
                     parts, last ? R"(,"finishReason":"STOP")" : "", usage);
}

std::string build_gemini_transcript() {
  std::string body;
  body.reserve(kTranscriptBytes + 4096);
  for (std::size_t n = 0; body.size() < kTranscriptBytes; ++n) {
    if (n % 400 != 399) {
      body += gemini_chunk(fmt::format(R"({{"text":{}}})", nuvex::base::to_compact(Json(kWords[n % 12]))));
      continue;
    }
    body += gemini_chunk(fmt::format(R"({{"functionCall":{{"name":"developer__shell","args":{{"command":)"
                                     R"("ls -la /tmp/{}"}}}},"thoughtSignature":"c2lnbmF0dXJlLWJ5dGVz"}})",
                                     n));
  }
  body += gemini_chunk(R"({"text":"Done."})", true);
  return body;
}

const std::string& gemini_transcript() {
  static const std::string body = build_gemini_transcript();
  return body;
}

void DecodeGeminiStream(benchmark::State& state) {
  run_decoder(state, gemini_transcript(), [](Stream<Result<std::string>> body) {
    return nuvex::formats::google::response_to_streaming_message(std::move(body));
  });
}
BENCHMARK(DecodeGeminiStream)->Unit(benchmark::kMillisecond);

void JsonParseGeminiPayloads(benchmark::State& state) { run_bare_sse_parse(state, gemini_transcript()); }
BENCHMARK(JsonParseGeminiPayloads)->Unit(benchmark::kMillisecond);

// ---- Request bodies ---------------------------------------------------------

// A working session: the user asks, the model thinks and calls a tool, the
// tool answers, the model sums up.
std::vector<nuvex::conversation::Message> request_conversation() {
  using nuvex::conversation::Message;
  std::vector<Message> out;
  out.reserve(1000);
  for (std::size_t i = 0; out.size() < 1000; ++i) {
    const std::string id = fmt::format("toolu_{:08}", i);
    out.push_back(Message::user().with_text(
        fmt::format("Please read src/file_{}.cpp and tell me in a sentence what its main function does.", i)));
    nuvex::mcp::CallToolRequestParams call;
    call.name = "developer__shell";
    call.arguments = Json{{"command", fmt::format("cat src/file_{}.cpp", i)}};
    out.push_back(Message::assistant()
                      .with_thinking("I should read the file before saying anything about it.", "c2lnbmF0dXJlLWJ5dGVz")
                      .with_text("Let me read it.")
                      .with_tool_request(id, std::move(call)));
    nuvex::mcp::CallToolResult result;
    result.content.push_back(nuvex::mcp::TextContent{std::string(600, 'x'), std::nullopt, std::nullopt});
    out.push_back(Message::user().with_tool_response(id, std::move(result)));
    out.push_back(Message::assistant().with_text(
        "It parses the configuration file and returns the settings it found, or an error naming the first line it "
        "could not read."));
  }
  return out;
}

std::vector<nuvex::mcp::Tool> request_tools() {
  std::vector<nuvex::mcp::Tool> out;
  for (int i = 0; i < 40; ++i) {
    nuvex::mcp::Tool tool;
    tool.name = fmt::format("extension__tool_{}", i);
    tool.description = "Runs one operation on the given path and reports what happened.";
    tool.input_schema = Json::parse(R"({"type":"object","properties":{"path":{"type":"string",)"
                                    R"("description":"the file to work on"},"limit":{"type":"integer"}},)"
                                    R"("required":["path"]})");
    out.push_back(std::move(tool));
  }
  return out;
}

struct RequestInput {
  std::vector<nuvex::conversation::Message> messages = request_conversation();
  std::vector<nuvex::mcp::Tool> tools = request_tools();
  nuvex::provider_types::ModelConfig config = [] {
    nuvex::provider_types::ModelConfig c;
    c.model_name = "claude-sonnet-4-5";
    c.reasoning = true;
    c.max_tokens = 64000;
    c.request_params = nuvex::provider_types::JsonMap{{"thinking_effort", "high"}};
    return c;
  }();
};

const RequestInput& request_input() {
  static const RequestInput input;
  return input;
}

Json anthropic_request() {
  const auto& in = request_input();
  return nuvex::formats::anthropic::create_request("anthropic", in.config, "You are a careful coding agent.",
                                                   in.messages, in.tools, {});
}

// The Build row: the body made from the conversation; the Write row: the
// finished body written as compact text.
void run_build(benchmark::State& state, Json (*make)()) {
  for (auto _ : state) {
    Json body = make();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(nuvex::base::to_compact(make()).size()));
}

void run_write(benchmark::State& state, Json (*make)()) {
  const Json body = make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = nuvex::base::to_compact(body);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BuildAnthropicRequest(benchmark::State& state) { run_build(state, anthropic_request); }
BENCHMARK(BuildAnthropicRequest)->Unit(benchmark::kMillisecond);

void WriteAnthropicRequest(benchmark::State& state) { run_write(state, anthropic_request); }
BENCHMARK(WriteAnthropicRequest)->Unit(benchmark::kMillisecond);

Json gemini_request() {
  const auto& in = request_input();
  auto config = in.config;
  config.model_name = "gemini-2.5-pro";
  auto body = nuvex::formats::google::create_request_with_thinking_budget(config, "You are a careful coding agent.",
                                                                          in.messages, in.tools, std::nullopt);
  if (!body) throw std::runtime_error(body.error().full_message());
  return std::move(*body);
}

void BuildGeminiRequest(benchmark::State& state) { run_build(state, gemini_request); }
BENCHMARK(BuildGeminiRequest)->Unit(benchmark::kMillisecond);

void WriteGeminiRequest(benchmark::State& state) { run_write(state, gemini_request); }
BENCHMARK(WriteGeminiRequest)->Unit(benchmark::kMillisecond);

}  // namespace
