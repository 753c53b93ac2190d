// Cutting a long reply for Telegram: split_message over 1 MiB of mixed UTF-8
// (ASCII words, two-, three- and four-byte characters, a newline now and
// then) beside a bare scan that reads every byte once and counts the
// character boundaries, the least any splitter that never cuts a character
// must look at; it finds no separators and copies nothing.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "core/gateway/telegram/split_message.hpp"
#include "ratio_reporter.hpp"

namespace {

using nuvex::gateway::telegram::kMaxMessageBytes;

const std::string& mixed_text() {
  static const std::string text = [] {
    const char* parts[] = {"word ", "caf\xC3\xA9 ", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "longerword", "\n"};
    std::string out;
    std::size_t i = 0;
    while (out.size() < (std::size_t{1} << 20)) {
      // Newlines rarely, so most cuts fall back to the last space or the boundary.
      const std::size_t pick = (i * 7 + i / 3) % 5;
      out += parts[pick];
      if (i % 997 == 0) out += parts[5];
      ++i;
    }
    return out;
  }();
  return text;
}

void BM_SplitMessage(benchmark::State& state) {
  const auto& text = mixed_text();
  for (auto _ : state) {
    auto pieces = nuvex::gateway::telegram::split_message(text, kMaxMessageBytes);
    benchmark::DoNotOptimize(pieces.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitMessage)->Unit(benchmark::kMicrosecond);

void BM_BareBoundaryScan(benchmark::State& state) {
  const auto& text = mixed_text();
  for (auto _ : state) {
    std::size_t boundaries = 0;
    for (char c : text) boundaries += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    benchmark::DoNotOptimize(boundaries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareBoundaryScan)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nuvex::bench::RatioReporter reporter({{"split_message / bare boundary scan", "BM_SplitMessage", "BM_BareBoundaryScan", 2.0}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
