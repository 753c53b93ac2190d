#include "provider_types/conversation/usage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/record_codec.hpp"

namespace nuvex::conversation {

namespace {

namespace codec = base::codec;

using Count = std::optional<std::int32_t>;

// Turn loops add counts for as long as a session runs; a sum past the 32-bit
// range pins at the bound rather than wrapping into a negative count.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

Count combine(Count a, Count b) {
  if (a && b) return saturating_add(*a, *b);
  return a ? a : b;
}

constexpr std::string_view kCostSources[] = {"provider_reported", "estimated"};

Result<double> read_cost(Json& v) { return base::read_f64(v); }
// JSON has no infinity or NaN.
Json write_cost(const double& cost) { return std::isfinite(cost) ? Json(cost) : Json(nullptr); }

// Null reads as absent here like every other member of this record.
Result<bool> flag_or_null(Json& v) {
  if (v.is_null()) return false;
  return base::read_bool(v);
}

constexpr auto kUsageFields =
    codec::record<Usage>("Usage", codec::optional_null("input_tokens", &Usage::input_tokens),
                         codec::optional_null("output_tokens", &Usage::output_tokens),
                         codec::optional_null("total_tokens", &Usage::total_tokens),
                         codec::optional_null("cache_read_input_tokens", &Usage::cache_read_input_tokens),
                         codec::optional_null("cache_write_input_tokens", &Usage::cache_write_input_tokens))
        .objects_only()
        .in_table_order();

constexpr auto kMessageUsageFields =
    codec::record<MessageUsage>(
        "MessageUsage", codec::optional("inputTokens", &MessageUsage::input_tokens),
        codec::optional("outputTokens", &MessageUsage::output_tokens),
        codec::optional("totalTokens", &MessageUsage::total_tokens),
        codec::optional("cacheReadTokens", &MessageUsage::cache_read_tokens),
        codec::optional("cacheWriteTokens", &MessageUsage::cache_write_tokens),
        codec::optional("cost", &MessageUsage::cost).via(read_cost, write_cost),
        codec::optional("costSource", &MessageUsage::cost_source),
        codec::optional("elapsedMs", &MessageUsage::elapsed_ms),
        codec::optional("timeToFirstTokenMs", &MessageUsage::time_to_first_token_ms),
        codec::omitted_when_empty("isCompaction", &MessageUsage::is_compaction).via(flag_or_null))
        .objects_only()
        .in_table_order();

}  // namespace

Usage& Usage::operator+=(const Usage& other) {
  const bool has_total = total_tokens || other.total_tokens;
  input_tokens = combine(input_tokens, other.input_tokens);
  output_tokens = combine(output_tokens, other.output_tokens);
  cache_read_input_tokens = combine(cache_read_input_tokens, other.cache_read_input_tokens);
  cache_write_input_tokens = combine(cache_write_input_tokens, other.cache_write_input_tokens);
  total_tokens = has_total ? combine(total_tokens, other.total_tokens) : combine(input_tokens, output_tokens);
  return *this;
}

Json to_json(const Usage& u) { return codec::write(kUsageFields, u); }

Json to_json(CostSource s) { return Json(kCostSources[static_cast<std::size_t>(s)]); }

Json to_json(const MessageUsage& u) { return codec::write(kMessageUsageFields, u); }

Result<Usage> from_json(Json& v, Tag<Usage>) { return codec::read(kUsageFields, v); }

Result<CostSource> from_json(Json& v, Tag<CostSource>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "enum CostSource"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == kCostSources[0]) return CostSource::ProviderReported;
  if (s == kCostSources[1]) return CostSource::Estimated;
  return std::unexpected(base::unknown_variant(s, kCostSources));
}

Result<MessageUsage> from_json(Json& v, Tag<MessageUsage>) { return codec::read(kMessageUsageFields, v); }

}  // namespace nuvex::conversation
