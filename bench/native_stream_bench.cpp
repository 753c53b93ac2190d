// Decoding the streamed replies of the providers with wire formats of their
// own: for each format a ~10 MB transcript of small text deltas with a tool
// call now and then, fed in 1 KB body chunks as the HTTP client hands them
// over, beside the floor of the same run: nlohmann's bare parse of the same
// "data:" payloads. A decoder should cost no more than about 1.6 times its
// floor (the Decode row's time over the JsonParse row's of the same format).
//
// Each format adds a transcript builder and the two rows; the chunk feeder
// and the floor are shared.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"
#include "provider_types/formats/anthropic_stream.hpp"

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

// The floor: nlohmann's own parse of every payload, with the lines found in
// place and nothing else done.
void run_bare_parse(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    std::size_t values = 0;
    for (std::size_t at = 0; at < body.size();) {
      std::size_t end = body.find('\n', at);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(at, end - at);
      at = end + 1;
      if (!line.starts_with("data: ")) continue;
      line.remove_prefix(6);
      if (line == "[DONE]") continue;
      auto value = Json::parse(line);
      values += value.size();
    }
    benchmark::DoNotOptimize(values);
  }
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

void JsonParseAnthropicPayloads(benchmark::State& state) { run_bare_parse(state, anthropic_transcript()); }
BENCHMARK(JsonParseAnthropicPayloads)->Unit(benchmark::kMillisecond);

}  // namespace
