// Token counting with the o200k_base encoder.
//
//   tokenizer_bench [Google Benchmark flags]      counting and encoding cases
//   tokenizer_bench --corpus FILE [--repeats N]   one JSON object for
//                                                 bench/tokenizer_compare.sh
//
// The corpus form prints load_ms (first use of the shared encoder: asset
// checks and pattern compilation), count, best_ms of the repeats and
// mb_per_s from it, with the same keys as bench/tokenizer_tiktoken.mjs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "tokenizer/encoder.hpp"

namespace {

using nuvex::tokenizer::Encoder;
using nuvex::tokenizer::o200k_base;

const Encoder& encoder() { return *o200k_base().value(); }

const std::string& mixed_text() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < (64 << 10); ++i) {
      out += fmt::format(
          "The agent counts {} tokens of context before each request; it's cheap. "
          "fn main() {{ let x: Vec<u32> = vec![{}, 2, 3]; }}\n東京タワー 🎉 naïve café\n\n    ",
          i, i * 7);
    }
    return out;
  }();
  return text;
}

void BM_CountMixed(benchmark::State& state) {
  const Encoder& enc = encoder();
  const std::string& text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(enc.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountMixed);

void BM_EncodeMixed(benchmark::State& state) {
  const Encoder& enc = encoder();
  const std::string& text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(enc.encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeMixed);

// A short chat message, the unit the context counter sees most.
void BM_CountMessage(benchmark::State& state) {
  const Encoder& enc = encoder();
  std::string_view text = "Please summarise the last three tool results and tell me which files changed.";
  for (auto _ : state) benchmark::DoNotOptimize(enc.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountMessage);

// One long piece (a run of one punctuation character) takes the heap merge.
void BM_CountLongRun(benchmark::State& state) {
  const Encoder& enc = encoder();
  std::string text(static_cast<std::size_t>(state.range(0)), '=');
  for (auto _ : state) benchmark::DoNotOptimize(enc.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountLongRun)->Arg(1 << 10)->Arg(1 << 16);

int corpus_run(const char* path, int repeats) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "tokenizer_bench: cannot read {}\n", path);
    return 1;
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto start = Clock::now();
  const Encoder& enc = encoder();
  double load_ms = ms(Clock::now() - start);
  std::size_t count = 0;
  double best_ms = 1e300;
  for (int r = 0; r < repeats; ++r) {
    auto t = Clock::now();
    count = enc.count(text);
    best_ms = std::min(best_ms, ms(Clock::now() - t));
  }
  fmt::print("{{\"load_ms\": {}, \"count\": {}, \"best_ms\": {}, \"mb_per_s\": {}}}\n", load_ms, count, best_ms,
             static_cast<double>(text.size()) / 1e6 / (best_ms / 1000));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--corpus") {
    int repeats = argc >= 5 && std::string_view(argv[3]) == "--repeats" ? std::atoi(argv[4]) : 5;
    return corpus_run(argv[2], std::max(repeats, 1));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
