#pragma once

// What a model's tokens cost and what a reply cost: prices from the
// canonical catalog, completed by the built-in declarative provider
// definitions and overridden by the user's own custom provider file, and the
// currency label shown beside them. Nothing here fails towards the caller: a
// missing or broken source only drops out.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "provider_types/canonical/model.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers::canonical_cost {

// Prices per 1,000,000 tokens of `model` served by `provider`, or none when
// no source knows any.
std::optional<canonical::Pricing> resolve_pricing(std::string_view provider, std::string_view model);

// The model of that name in the first built-in definition named `provider`,
// when it has both an input and an output cost (per token).
std::optional<provider_types::ModelInfo> bundled_model_info(std::string_view provider, std::string_view model);

// The model of that name in the user's custom provider file of `provider_id`,
// when it has both costs. Read afresh on every call; an unreadable or
// unparsable file is logged and gives none.
std::optional<provider_types::ModelInfo> custom_file_model_info(std::string_view provider_id, std::string_view model);

// The reply's own reported cost, else an estimate from its usage.
std::pair<std::optional<double>, std::optional<conversation::CostSource>> resolve_usage_cost(
    std::optional<std::string_view> provider, const conversation::ProviderUsage& usage);

std::optional<double> estimate_model_cost(std::string_view provider, std::string_view model,
                                          const conversation::Usage& usage);

// "$", "€", "£" or "¥" for USD, EUR, GBP and JPY (any letter case, blanks
// around ignored) and for no currency at all ("$"); any other code as written.
std::string display_currency(const std::optional<provider_types::ModelInfo>& info);

}  // namespace nuvex::providers::canonical_cost
