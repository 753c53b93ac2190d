#pragma once

// The Bedrock models the provider offers without asking the service, which
// of them take the Responses route, and the provider's retry policy.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "provider_types/retry_policy.hpp"
#include "providers/hosted.hpp"

namespace nuvex::providers::bedrock {

struct BedrockModelEntry {
  std::optional<std::uint32_t> context_limit;
  std::string_view name;
  std::string_view request_model;
  bool responses_api;
};

std::span<const BedrockModelEntry> model_table();

// The row of a session's model name: exact, then without a reasoning-effort
// suffix, with or without the "openai." prefix.
const BedrockModelEntry* find_model_row(std::string_view model_name);

// BEDROCK_MAX_RETRIES and its three siblings; a value that is missing or does
// not parse keeps its default (6, 2000 ms, 2.0, 120000 ms).
provider_types::retry::RetryConfig load_retry_config(const ProviderSettings& settings);

}  // namespace nuvex::providers::bedrock
