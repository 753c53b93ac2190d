// Cutting a unit of the handoff memo to a token budget: the first two bytes
// give the budget, the rest are the unit's lines. Whatever comes, a result
// fits the budget and stays valid UTF-8 when its lines were.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "providers/acp_agent/handoff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  static const auto counter = token_counter::create_token_counter();
  if (!counter || size < 2) return 0;
  const std::size_t budget = static_cast<std::size_t>(data[0]) << 4 | data[1];
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> lines;
  bool valid = true;
  while (!input.empty() && lines.size() < 16) {
    const auto sep = input.find('\x1e');
    lines.emplace_back(input.substr(0, sep));
    valid = valid && base::is_valid_utf8(lines.back());
    input = sep == std::string_view::npos ? std::string_view() : input.substr(sep + 1);
  }
  const auto cut = providers::acp_agent::elide_unit_to_budget(lines, budget, *counter);
  if (!cut) return 0;
  std::size_t cost = 0;
  for (const auto& line : *cut) {
    cost += counter->count_tokens(line) + 1;
    if (valid && !base::is_valid_utf8(line)) std::abort();
  }
  if (cost > budget) std::abort();
  return 0;
}
