#pragma once

// The floor a stream decoder is measured against: nlohmann's own parse of
// every "data: " payload of an event-stream body, with the lines found in
// place and nothing else done.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"

inline void run_bare_sse_parse(benchmark::State& state, std::string_view body) {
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
      auto value = nuvex::base::Json::parse(line);
      values += value.size();
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
