// Decoding a streamed Chat Completions reply: a ~10 MB transcript of small
// text deltas with a tool-call burst now and then, fed in 1 KB body chunks.
// The decoder should cost no more than about twice the bare parse of the
// "data:" payloads (the JsonParsePayloads row), whatever the chunking.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"
#include "provider_types/formats/openai_stream.hpp"
#include "sse_floor.hpp"

namespace {

constexpr std::size_t kTranscriptBytes = 10 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 1024;

std::string build_transcript() {
  static constexpr std::string_view kWords[] = {"The ", "parser ", "reads ", "each ", "line ", "once, ",
                                                "and ", "keeps ", "only ", "what ", "it ", "needs.\n"};
  const std::string head =
      R"(data: {"id":"chatcmpl-9xQbench0001","object":"chat.completion.chunk","created":1718000000,)"
      R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0aa8d3e20b","choices":[{"index":0,)";
  std::string body;
  body.reserve(kTranscriptBytes + 4096);
  body += head + R"("delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})" "\n\n";
  for (std::size_t n = 0; body.size() < kTranscriptBytes; ++n) {
    if (n % 400 != 399) {
      body += head + R"("delta":{"content":)" + nuvex::base::to_compact(nuvex::base::Json(kWords[n % 12])) +
              R"(},"logprobs":null,"finish_reason":null}]})" "\n\n";
      continue;
    }
    // A tool call whose arguments arrive in small fragments.
    body += head + fmt::format(R"("delta":{{"tool_calls":[{{"index":0,"id":"call_{}","type":"function",)"
                               R"("function":{{"name":"developer__shell","arguments":""}}}}]}},"logprobs":null,)"
                               R"("finish_reason":null}}]}})" "\n\n",
                               n);
    for (std::string_view part : {R"({\"com)", R"(mand\")", R"(: \"ls)", R"( -la \/)", R"(tmp\"})"})
      body += head + fmt::format(R"("delta":{{"tool_calls":[{{"index":0,"function":{{"arguments":"{}"}}}}]}},)"
                                 R"("logprobs":null,"finish_reason":null}}]}})" "\n\n",
                                 part);
    body += head + R"("delta":{},"logprobs":null,"finish_reason":"tool_calls"}]})" "\n\n";
  }
  body += head + R"("delta":{},"logprobs":null,"finish_reason":"stop"}]})" "\n\n";
  body += R"(data: {"id":"chatcmpl-9xQbench0001","object":"chat.completion.chunk","created":1718000000,)"
          R"("model":"gpt-4o-mini-2024-07-18","choices":[],"usage":{"prompt_tokens":120,"completion_tokens":90000,)"
          R"("total_tokens":90120}})" "\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

const std::string& transcript() {
  static const std::string body = build_transcript();
  return body;
}

void DecodeChatStream(benchmark::State& state) {
  const std::string& body = transcript();
  std::size_t items = 0;
  for (auto _ : state) {
    // Each chunk is its own string, as the HTTP client hands them over.
    nuvex::base::Stream<nuvex::base::Result<std::string>> chunks(
        [&body, at = std::size_t{0}](const nuvex::base::CancellationToken&) mutable {
          if (at >= body.size()) return std::optional<nuvex::base::Result<std::string>>();
          std::string chunk = body.substr(at, kChunkBytes);
          at += kChunkBytes;
          return std::optional<nuvex::base::Result<std::string>>(std::move(chunk));
        });
    auto stream = nuvex::formats::openai::response_to_streaming_message(std::move(chunks));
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
BENCHMARK(DecodeChatStream)->Unit(benchmark::kMillisecond);

// The floor of the same run.
void JsonParsePayloads(benchmark::State& state) { run_bare_sse_parse(state, transcript()); }
BENCHMARK(JsonParsePayloads)->Unit(benchmark::kMillisecond);

}  // namespace
