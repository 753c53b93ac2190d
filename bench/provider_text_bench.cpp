// Streamed think-tag filtering and tool-argument repair. The filter must cost
// the same per byte whatever the chunk size and the text length; compare the
// 256 KB and 1 MB rows, and the 1-byte and 4 KB chunk rows (which differ by
// the per-call overhead only).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "provider_types/thinking.hpp"
#include "provider_types/tool_arg_repair.hpp"

namespace {

using nuvex::provider_types::ThinkFilter;

// A reply with think sections, markup, comparisons and quotes, as models write.
std::string reply_text(std::size_t size) {
  const std::string pieces[] = {
      "The function returns early when n < 2, which keeps the loop simple. ",
      "<think>Let me check the edge cases: an empty list, a list with one item, and one where a > b. "
      "It's worth noting the \"fast path\".</think>",
      "Use <code>vector::reserve</code> before the loop; it's cheaper. ",
      "<thinking type='deep'>Nested: <think>inner</think> then outer again.</thinking>\n",
      "Result: 42 items, average 3.5 ms. See <b>notes</b>.\n",
  };
  std::string text;
  text.reserve(size + 256);
  for (std::size_t i = 0; text.size() < size; ++i) text += pieces[i % std::size(pieces)];
  text.resize(size);
  return text;
}

// Tails that must be held for a long time: "<th" and an apostrophe keep the
// '>' out of reach until the closing quote.
std::string held_tail_text(std::size_t size) {
  std::string block = "<th it's " + std::string(6000, 'x') + " '> then text. ";
  std::string text;
  while (text.size() < size) text += block;
  text.resize(size);
  return text;
}

void run_filter(benchmark::State& state, const std::string& text) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ThinkFilter filter;
    std::size_t out = 0;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      auto step = filter.push(std::string_view(text).substr(at, chunk));
      out += step.visible.size() + step.thinking.size();
    }
    auto last = std::move(filter).finish();
    out += last.visible.size() + last.thinking.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ThinkFilter(benchmark::State& state) {
  const std::string text = reply_text(static_cast<std::size_t>(state.range(1)));
  run_filter(state, text);
}
BENCHMARK(BM_ThinkFilter)->ArgNames({"chunk", "bytes"})->ArgsProduct({{1, 16, 256, 4096}, {256 << 10, 1 << 20}});

void BM_ThinkFilterHeldTails(benchmark::State& state) {
  const std::string text = held_tail_text(static_cast<std::size_t>(state.range(1)));
  run_filter(state, text);
}
BENCHMARK(BM_ThinkFilterHeldTails)->ArgNames({"chunk", "bytes"})->ArgsProduct({{1, 16, 4096}, {256 << 10, 1 << 20}});

void BM_SplitThinkBlocks(benchmark::State& state) {
  const std::string text = reply_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nuvex::provider_types::thinking::split_think_blocks(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SplitThinkBlocks)->Arg(256 << 10)->Arg(1 << 20);

// --- tool arguments -------------------------------------------------------------

std::string big_arguments(std::size_t size) {
  std::string text = R"({"path":"src/main.cpp","edits":[)";
  for (int i = 0; text.size() < size; ++i)
    text += R"({"line":)" + std::to_string(i) + R"(,"text":"    std::cout << \"value: \" << v[i] << '\\n';"},)";
  text.back() = ']';
  text += '}';
  return text;
}

const std::vector<std::string>& small_inputs() {
  static const std::vector<std::string> inputs = {
      R"({"command":"ls -la","timeout":30})",
      "```json\n{\"command\":\"ls -la\",\"timeout\":30}\n```",
      "<tool_call name=\"shell\">{\"command\":\"ls -la\"}</tool_call>",
      R"("{\"command\":\"ls -la\",\"timeout\":30}")",
      "{\"content\":\"line one\nline two\",\"path\":\"a.txt\"}",
      R"({"command":"grep -rn 'needle' src/ | head)",
  };
  return inputs;
}

void BM_ParseToolArgumentsSmall(benchmark::State& state) {
  const std::string& text = small_inputs()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto r = nuvex::provider_types::json::parse_tool_arguments(text);
    if (!r) benchmark::DoNotOptimize(nuvex::provider_types::json::truncation_error_message(text));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(state.range(0) == 5 ? "truncated" : "repaired or valid");
}
BENCHMARK(BM_ParseToolArgumentsSmall)->DenseRange(0, 5);

void BM_ParseToolArgumentsLarge(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // A truncated argument is the front of a longer one, cut mid-way.
  const bool truncated = state.range(1) != 0;
  std::string text = big_arguments(truncated ? size + size / 2 : size);
  if (truncated) text.resize(size);
  for (auto _ : state) {
    auto r = nuvex::provider_types::json::parse_tool_arguments(text);
    if (r == std::nullopt) benchmark::DoNotOptimize(nuvex::provider_types::json::truncation_error_message(text));
    if (r.has_value() == truncated) state.SkipWithError("unexpected parse result");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseToolArgumentsLarge)
    ->ArgNames({"bytes", "truncated"})
    ->ArgsProduct({{256 << 10, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
