#include "core/pricing/pricing.hpp"

#include <algorithm>
#include <cstdint>

namespace nuvex::pricing {

namespace {

double tokens(std::optional<std::int32_t> count) { return static_cast<double>(std::max(count.value_or(0), 0)); }

}  // namespace

std::optional<double> Pricing::estimate_cost(const conversation::Usage& usage) const {
  if (!input || !output) return std::nullopt;
  const double cache_read_tokens = tokens(usage.cache_read_input_tokens);
  const double cache_write_tokens = tokens(usage.cache_write_input_tokens);
  const double uncached_input = std::max(tokens(usage.input_tokens) - cache_read_tokens - cache_write_tokens, 0.0);
  return (*input * uncached_input + cache_read.value_or(*input) * cache_read_tokens +
          cache_write.value_or(*input) * cache_write_tokens + *output * tokens(usage.output_tokens)) /
         1'000'000.0;
}

std::optional<Pricing> resolve_pricing(std::string_view /*provider_name*/, std::string_view /*model_name*/) {
  return std::nullopt;
}

}  // namespace nuvex::pricing
