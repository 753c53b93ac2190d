// The think-tag filter: the same reply gives the same visible and thinking
// text wherever the stream cuts it, byte by byte included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "provider_types/thinking.hpp"

namespace {

using nuvex::provider_types::ThinkFilter;
using nuvex::provider_types::thinking::FilterOut;

template <class Chunks>
FilterOut run(const Chunks& chunks) {
  ThinkFilter filter;
  FilterOut all;
  auto add = [&](const FilterOut& step) {
    all.visible += step.visible;
    all.thinking += step.thinking;
  };
  for (std::string_view chunk : chunks) add(filter.push(chunk));
  add(std::move(filter).finish());
  return all;
}

std::string show(const FilterOut& out) { return "visible: " + out.visible + "\nthinking: " + out.thinking; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = nuvex::fuzz::cut_input(data, size);
  auto [visible, thinking] = nuvex::provider_types::thinking::split_think_blocks(input.body);
  const FilterOut whole{std::move(visible), std::move(thinking)};
  NUVEX_FUZZ_CHECK(run(input.chunks) == whole, show(whole));
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < input.body.size(); ++i) bytes.push_back(input.body.substr(i, 1));
  NUVEX_FUZZ_CHECK(run(bytes) == whole, show(whole));
  return 0;
}
