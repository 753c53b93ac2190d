#pragma once

// What a model's tokens cost, and the estimate of a call's cost from its
// token counts when the provider reports none.

#include <optional>
#include <string_view>

#include "provider_types/conversation/usage.hpp"

namespace nuvex::pricing {

// Prices in currency units per million tokens; any may be unknown.
struct Pricing {
  std::optional<double> input{};
  std::optional<double> output{};
  std::optional<double> cache_read{};
  std::optional<double> cache_write{};

  // None without both an input and an output price. Absent or negative counts
  // count as 0; cached tokens are taken out of the input count (never below
  // 0) and billed at their own price, or at the input price when the model
  // has none for them.
  std::optional<double> estimate_cost(const conversation::Usage& usage) const;

  bool operator==(const Pricing&) const = default;
};

// The price entry of `model_name` served by `provider_name`, or none when no
// price is known for it. The model catalog carries no prices yet, so every
// model answers none for now.
std::optional<Pricing> resolve_pricing(std::string_view provider_name, std::string_view model_name);

}  // namespace nuvex::pricing
