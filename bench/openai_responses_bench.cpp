// Decoding a streamed Responses API reply: a ~10 MB transcript of small text
// deltas with a function call now and then, in the wire form (an "event:"
// line before each "data:" line), fed in 1 KB body chunks. The decoder should
// cost no more than about twice the bare parse of the "data:" payloads (the
// JsonParsePayloads row).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "provider_types/formats/openai_responses_stream.hpp"
#include "sse_floor.hpp"

namespace {

constexpr std::size_t kTranscriptBytes = 10 * 1024 * 1024;
constexpr std::size_t kChunkBytes = 1024;

void add_event(std::string& body, std::string_view type, std::string_view data) {
  body += fmt::format("event: {}\ndata: {{\"type\":\"{}\",{}}}\n\n", type, type, data);
}

std::string build_transcript() {
  static constexpr std::string_view kWords[] = {"The ", "parser ", "reads ", "each ", "line ", "once, ",
                                                "and ", "keeps ",  "only ",  "what ", "it ",   "needs.\n"};
  std::string body;
  body.reserve(kTranscriptBytes + 4096);
  const std::string snapshot = R"("id":"resp_68a1bench0001","object":"response","created_at":1760000000,)"
                               R"("model":"gpt-5-mini-2025-08-07")";
  add_event(body, "response.created",
            R"("sequence_number":0,"response":{)" + snapshot + R"(,"status":"in_progress","output":[]})");
  std::string calls;  // the function-call items of the final snapshot
  int seq = 1;
  for (std::size_t n = 0; body.size() < kTranscriptBytes; ++n) {
    if (n % 400 != 399) {
      add_event(body, "response.output_text.delta",
                fmt::format(R"("sequence_number":{},"item_id":"msg_68a1bench0002","output_index":0,)"
                            R"("content_index":0,"delta":{},"logprobs":[],"obfuscation":"Zq3xT")",
                            seq++, nuvex::base::to_compact(nuvex::base::Json(kWords[n % 12]))));
      continue;
    }
    // A function call whose arguments arrive in small fragments.
    const std::string item_id = fmt::format("fc_{}", n);
    add_event(body, "response.output_item.added",
              fmt::format(R"("sequence_number":{},"output_index":1,"item":{{"id":"{}","type":"function_call",)"
                          R"("status":"in_progress","arguments":"","call_id":"call_{}","name":"developer__shell"}})",
                          seq++, item_id, n));
    for (std::string_view part : {R"({\"com)", R"(mand\")", R"(: \"ls)", R"( -la \/)", R"(tmp\"})"})
      add_event(body, "response.function_call_arguments.delta",
                fmt::format(R"("sequence_number":{},"item_id":"{}","output_index":1,"delta":"{}","obfuscation":"k")",
                            seq++, item_id, part));
    const std::string item =
        fmt::format(R"({{"id":"{}","type":"function_call","status":"completed",)"
                    R"("arguments":"{{\"command\": \"ls -la /tmp\"}}","call_id":"call_{}","name":"developer__shell"}})",
                    item_id, n);
    add_event(body, "response.output_item.done",
              fmt::format(R"("sequence_number":{},"output_index":1,"item":{})", seq++, item));
  }
  add_event(body, "response.completed",
            fmt::format(R"("sequence_number":{},"response":{{{},"status":"completed","output":[],)"
                        R"("usage":{{"input_tokens":120,"input_tokens_details":{{"cached_tokens":64}},)"
                        R"("output_tokens":90000,"total_tokens":90120}}}})",
                        seq, snapshot));
  body += "data: [DONE]\n\n";
  return body;
}

const std::string& transcript() {
  static const std::string body = build_transcript();
  return body;
}

void DecodeResponsesStream(benchmark::State& state) {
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
    auto stream = nuvex::formats::responses_api_to_streaming_message(std::move(chunks));
    items = 0;
    while (auto item = stream.next()) {
      if (!*item) state.SkipWithError(item->error().message().c_str());
      ++items;
    }
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(DecodeResponsesStream)->Unit(benchmark::kMillisecond);

// The floor of the same run.
void JsonParsePayloads(benchmark::State& state) { run_bare_sse_parse(state, transcript()); }
BENCHMARK(JsonParsePayloads)->Unit(benchmark::kMillisecond);

}  // namespace
