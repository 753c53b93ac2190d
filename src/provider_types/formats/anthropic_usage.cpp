#include "provider_types/formats/anthropic_usage.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::formats::anthropic {

namespace {

using conversation::ProviderUsage;
using conversation::Usage;

constexpr std::int32_t kMaxCount = std::numeric_limits<std::int32_t>::max();

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool has(const Json& value, std::string_view key) { return member(value, key) != nullptr; }

// Only a whole JSON number that is not negative counts; nlohmann keeps every
// non-negative integer as unsigned.
std::optional<std::int32_t> count(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(kMaxCount) ? kMaxCount : static_cast<std::int32_t>(n);
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    const auto n = value->get<std::int64_t>();
    return n > kMaxCount ? kMaxCount : static_cast<std::int32_t>(n);
  }
  return std::nullopt;
}

std::int32_t add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  return sum > kMaxCount ? kMaxCount : static_cast<std::int32_t>(sum);
}

std::optional<double> reported_cost(const Json& raw) {
  const Json* cost = member(raw, "cost");
  if (!cost || !cost->is_number()) return std::nullopt;
  const double value = cost->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace

Usage usage_from_anthropic_fields(const Json& usage) {
  const std::int32_t input = count(member(usage, "input_tokens")).value_or(0);
  const std::int32_t output = count(member(usage, "output_tokens")).value_or(0);
  const auto cache_read = count(member(usage, "cache_read_input_tokens"));
  const auto cache_write = count(member(usage, "cache_creation_input_tokens"));
  const std::int32_t total_input = add(add(input, cache_read.value_or(0)), cache_write.value_or(0));
  return Usage{total_input, output, add(total_input, output), cache_read, cache_write};
}

Usage get_usage(const Json& value) {
  if (const Json* usage = member(value, "usage")) return usage_from_anthropic_fields(*usage);
  if (value.is_object()) {
    Usage usage = usage_from_anthropic_fields(value);
    if (usage.total_tokens.value_or(0) > 0) return usage;
    base::log::debug("\U0001F50D Anthropic no token data found in object");
    return Usage{};
  }
  if (base::log::enabled(base::log::Level::Debug))
    base::log::debug("Failed to get usage data: " +
                     provider_types::ProviderError::usage_error("No usage data found in response").display());
  return Usage{};
}

Usage merge_delta_usage(const Usage& known, const Usage& delta, const Json& raw) {
  Usage merged;
  merged.output_tokens = has(raw, "output_tokens") ? delta.output_tokens : known.output_tokens;
  if (!has(raw, "input_tokens")) {
    merged.input_tokens = known.input_tokens;
    merged.cache_read_input_tokens = known.cache_read_input_tokens;
    merged.cache_write_input_tokens = known.cache_write_input_tokens;
  } else if (has(raw, "cache_read_input_tokens") || has(raw, "cache_creation_input_tokens")) {
    merged.input_tokens = delta.input_tokens;
    merged.cache_read_input_tokens = delta.cache_read_input_tokens;
    merged.cache_write_input_tokens = delta.cache_write_input_tokens;
  } else {
    // The event names the uncached input alone: the cached part is still the
    // one "message_start" reported.
    if (delta.input_tokens)
      merged.input_tokens = add(add(*delta.input_tokens, known.cache_read_input_tokens.value_or(0)),
                                known.cache_write_input_tokens.value_or(0));
    merged.cache_read_input_tokens = known.cache_read_input_tokens;
    merged.cache_write_input_tokens = known.cache_write_input_tokens;
  }
  if (merged.input_tokens && merged.output_tokens)
    merged.total_tokens = add(*merged.input_tokens, *merged.output_tokens);
  else if (merged.input_tokens) merged.total_tokens = merged.input_tokens;
  else merged.total_tokens = merged.output_tokens;
  return merged;
}

ProviderUsage provider_usage_with_cost(std::string model, const Usage& usage, const Json& raw,
                                       std::optional<double> earlier_cost) {
  ProviderUsage out(std::move(model), usage);
  if (auto cost = reported_cost(raw)) out.cost = cost;
  else out.cost = earlier_cost;
  if (out.cost) out.cost_source = conversation::CostSource::ProviderReported;
  return out;
}

std::optional<Json> get_additional_data(const Json& message) {
  const Json* usage = member(message, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  Json data = Json::object();
  for (std::string_view key : {"service_tier"})
    if (const Json* value = member(*usage, key)) data[std::string(key)] = *value;
  if (data.empty()) return std::nullopt;
  return data;
}

std::optional<Json> input_transformations(const Json& message) {
  const Json* list = member(message, "input_transformations");
  if (!list || !list->is_array()) return std::nullopt;
  Json dropped = Json::array();
  for (const Json& entry : *list) {
    const Json* type = member(entry, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "thinking_dropped") continue;
    auto text = [&](std::string_view key) {
      const Json* v = member(entry, key);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    dropped.push_back(Json::array({text("path"), text("reason")}));
  }
  if (!dropped.empty())
    base::log::warn("API dropped thinking blocks from the request", {{"dropped", base::to_compact(dropped)}});
  return *list;
}

}  // namespace nuvex::formats::anthropic
