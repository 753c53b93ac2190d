#include "providers/bedrock/model_table.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "base/ascii.hpp"
#include "provider_types/model_families.hpp"
#include "providers/bedrock_context_limits.hpp"

namespace nuvex::providers::bedrock {

namespace {

constexpr BedrockModelEntry kTable[] = {
    {std::nullopt, "global.anthropic.claude-sonnet-5", "global.anthropic.claude-sonnet-5", false},
    {std::nullopt, "us.anthropic.claude-sonnet-4-5-20250929-v1:0", "us.anthropic.claude-sonnet-4-5-20250929-v1:0", false},
    {std::nullopt, "us.anthropic.claude-sonnet-4-20250514-v1:0", "us.anthropic.claude-sonnet-4-20250514-v1:0", false},
    {std::nullopt, "us.anthropic.claude-3-7-sonnet-20250219-v1:0", "us.anthropic.claude-3-7-sonnet-20250219-v1:0", false},
    {std::nullopt, "us.anthropic.claude-opus-4-20250514-v1:0", "us.anthropic.claude-opus-4-20250514-v1:0", false},
    {std::nullopt, "us.anthropic.claude-opus-4-1-20250805-v1:0", "us.anthropic.claude-opus-4-1-20250805-v1:0", false},
    {std::nullopt, "openai.gpt-5.5", "openai.gpt-5.5", true},
    {std::nullopt, "openai.gpt-5.4", "openai.gpt-5.4", true},
    {std::nullopt, "openai.gpt-5.6-sol", "openai.gpt-5.6-sol", true},
    {std::nullopt, "openai.gpt-5.6-terra", "openai.gpt-5.6-terra", true},
    {std::nullopt, "openai.gpt-5.6-luna", "openai.gpt-5.6-luna", true},
    {262144, "google.gemma-4-31b", "google.gemma-4-31b", true},
    {262144, "google.gemma-4-26b-a4b", "google.gemma-4-26b-a4b", true},
    {std::nullopt, "google.gemma-4-e2b", "google.gemma-4-e2b", true},
};

constexpr std::string_view kOpenAiPrefix = "openai.";

const BedrockModelEntry* exact(std::string_view name) {
  for (const auto& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

template <class T>
std::optional<T> number(const ProviderSettings& settings, std::string_view key) {
  auto text = settings.param(key);
  if (!text) return std::nullopt;
  const std::string_view t = *text;
  T value{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

}  // namespace

std::span<const BedrockModelEntry> model_table() { return kTable; }

const BedrockModelEntry* find_model_row(std::string_view model_name) {
  if (const auto* row = exact(model_name)) return row;
  if (!model_name.starts_with(kOpenAiPrefix)) {
    const auto split = provider_types::extract_reasoning_effort(model_name);
    if (const auto* row = exact(split.base)) return row;
    return exact(std::string(kOpenAiPrefix) + split.base);
  }
  const auto split = provider_types::extract_reasoning_effort(model_name.substr(kOpenAiPrefix.size()));
  return exact(std::string(kOpenAiPrefix) + split.base);
}

provider_types::retry::RetryConfig load_retry_config(const ProviderSettings& settings) {
  provider_types::retry::RetryConfig config;
  config.max_retries = number<std::uint64_t>(settings, "BEDROCK_MAX_RETRIES").value_or(6);
  config.initial_retry_interval_ms = number<std::uint64_t>(settings, "BEDROCK_INITIAL_RETRY_INTERVAL_MS").value_or(2000);
  auto multiplier = number<double>(settings, "BEDROCK_BACKOFF_MULTIPLIER");
  config.backoff_multiplier = multiplier && std::isfinite(*multiplier) ? *multiplier : 2.0;
  config.max_retry_interval_ms = number<std::uint64_t>(settings, "BEDROCK_MAX_RETRY_INTERVAL_MS").value_or(120000);
  return config;
}

std::optional<std::size_t> local_context_limit(std::string_view model_id) {
  for (const auto& row : kTable)
    if (base::equal_ignoring_ascii_case(row.name, model_id)) return row.context_limit;
  return std::nullopt;
}

}  // namespace nuvex::providers::bedrock
