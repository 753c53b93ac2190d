#include "providers/canonical_cost.hpp"

#include <sys/stat.h>

#include <vector>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "provider_types/canonical/canonical.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "providers/declarative/declarative_config.hpp"

namespace nuvex::providers::canonical_cost {
namespace {

using provider_types::ModelInfo;

constexpr std::string_view kLogTarget = "nuvex::providers::canonical_cost";
constexpr double kPerMillion = 1'000'000.0;

std::optional<ModelInfo> priced_model(const std::vector<ModelInfo>& models, std::string_view name) {
  for (const auto& m : models) {
    if (m.name != name) continue;
    if (m.input_token_cost && m.output_token_cost) return m;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ModelInfo> bundled_model_info(std::string_view provider, std::string_view model) {
  // Each entry carries its definition's name, so only the one asked about is
  // parsed: every turn prices its usage, and most providers are not
  // declarative at all.
  for (const auto& entry : declarative::fixed_provider_config_entries()) {
    if (entry.name != provider) continue;
    auto definition = declarative::deserialize_provider_config(entry.json);
    if (!definition) return std::nullopt;
    return priced_model(definition->models, model);
  }
  return std::nullopt;
}

std::optional<ModelInfo> custom_file_model_info(std::string_view provider_id, std::string_view model) {
  auto path = declarative::custom_provider_file_path(provider_id);
  if (!path) return std::nullopt;
  if (struct stat st{}; ::stat(path->c_str(), &st) != 0) return std::nullopt;
  auto text = base::read_file(*path);
  if (!text) {
    base::log::write(kLogTarget, base::log::Level::Warn, "custom provider config unreadable; cost fallback disabled",
                     {{"path", path->native()}, {"error", text.error().message()}});
    return std::nullopt;
  }
  auto config = declarative::deserialize_provider_config(*text);
  if (!config) {
    base::log::write(kLogTarget, base::log::Level::Warn,
                     "custom provider config failed to parse; cost fallback disabled",
                     {{"provider", provider_id}, {"error", config.error().message()}});
    return std::nullopt;
  }
  return priced_model(config->models, model);
}

std::optional<canonical::Pricing> resolve_pricing(std::string_view provider, std::string_view model) {
  std::optional<canonical::Pricing> result;
  if (auto record = canonical::maybe_get_canonical_model(provider, model)) result = record->cost;

  if (auto builtin = bundled_model_info(provider, model)) {
    const double in = *builtin->input_token_cost * kPerMillion;
    const double out = *builtin->output_token_cost * kPerMillion;
    if (!result) {
      result = canonical::Pricing{.input = in, .output = out};
    } else {
      // A catalog price of 0 means unknown more often than free.
      if (!result->input || *result->input == 0.0) result->input = in;
      if (!result->output || *result->output == 0.0) result->output = out;
    }
  }

  // The user's own file has the last word, a free model included.
  if (auto custom = custom_file_model_info(provider, model)) {
    const double in = *custom->input_token_cost * kPerMillion;
    const double out = *custom->output_token_cost * kPerMillion;
    if (!result) {
      result = canonical::Pricing{.input = in, .output = out};
    } else {
      result->input = in;
      result->output = out;
      if (in == 0.0 && out == 0.0) {
        result->cache_read.reset();
        result->cache_write.reset();
      }
    }
  }
  return result;
}

std::pair<std::optional<double>, std::optional<conversation::CostSource>> resolve_usage_cost(
    std::optional<std::string_view> provider, const conversation::ProviderUsage& usage) {
  if (usage.cost) return {usage.cost, conversation::CostSource::ProviderReported};
  if (!provider) return {};
  auto cost = estimate_model_cost(*provider, usage.model, usage.usage);
  if (!cost) return {};
  return {cost, conversation::CostSource::Estimated};
}

std::optional<double> estimate_model_cost(std::string_view provider, std::string_view model,
                                          const conversation::Usage& usage) {
  auto prices = resolve_pricing(provider, model);
  if (!prices) return std::nullopt;
  return prices->estimate_cost(usage);
}

std::string display_currency(const std::optional<ModelInfo>& info) {
  if (!info || !info->currency) return "$";
  const std::string_view code = base::trim_white_space(*info->currency);
  if (code.empty()) return "$";
  using base::equal_ignoring_ascii_case;
  if (equal_ignoring_ascii_case(code, "USD")) return "$";
  if (equal_ignoring_ascii_case(code, "EUR")) return "€";
  if (equal_ignoring_ascii_case(code, "GBP")) return "£";
  if (equal_ignoring_ascii_case(code, "JPY")) return "¥";
  return std::string(code);
}

}  // namespace nuvex::providers::canonical_cost
