#include "provider_types/conversation/usage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvex::conversation {

namespace {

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

Json count_or_null(Count c) { return c ? Json(*c) : Json(nullptr); }

Result<Count> read_count(Json* v) {
  if (!v || v->is_null()) return Count();
  return Count(NUVEX_TRY(base::read_i32(*v)));
}

constexpr std::string_view kCostSources[] = {"provider_reported", "estimated"};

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

Json to_json(const Usage& u) {
  Json out = Json::object();
  out["input_tokens"] = count_or_null(u.input_tokens);
  out["output_tokens"] = count_or_null(u.output_tokens);
  out["total_tokens"] = count_or_null(u.total_tokens);
  out["cache_read_input_tokens"] = count_or_null(u.cache_read_input_tokens);
  out["cache_write_input_tokens"] = count_or_null(u.cache_write_input_tokens);
  return out;
}

Json to_json(CostSource s) { return Json(kCostSources[static_cast<std::size_t>(s)]); }

Json to_json(const MessageUsage& u) {
  Json out = Json::object();
  if (u.input_tokens) out["inputTokens"] = *u.input_tokens;
  if (u.output_tokens) out["outputTokens"] = *u.output_tokens;
  if (u.total_tokens) out["totalTokens"] = *u.total_tokens;
  if (u.cache_read_tokens) out["cacheReadTokens"] = *u.cache_read_tokens;
  if (u.cache_write_tokens) out["cacheWriteTokens"] = *u.cache_write_tokens;
  if (u.cost) out["cost"] = std::isfinite(*u.cost) ? Json(*u.cost) : Json(nullptr);
  if (u.cost_source) out["costSource"] = to_json(*u.cost_source);
  if (u.elapsed_ms) out["elapsedMs"] = *u.elapsed_ms;
  if (u.time_to_first_token_ms) out["timeToFirstTokenMs"] = *u.time_to_first_token_ms;
  if (u.is_compaction) out["isCompaction"] = true;
  return out;
}

Result<Usage> from_json(Json& v, Tag<Usage>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Usage"));
  Json *input = nullptr, *output = nullptr, *total = nullptr, *cache_read = nullptr, *cache_write = nullptr;
  for (auto& [k, m] : v.get_ref<Json::object_t&>()) {
    if (k == "input_tokens") input = &m;
    else if (k == "output_tokens") output = &m;
    else if (k == "total_tokens") total = &m;
    else if (k == "cache_read_input_tokens") cache_read = &m;
    else if (k == "cache_write_input_tokens") cache_write = &m;
  }
  Usage u;
  u.input_tokens = NUVEX_TRY(read_count(input));
  u.output_tokens = NUVEX_TRY(read_count(output));
  u.total_tokens = NUVEX_TRY(read_count(total));
  u.cache_read_input_tokens = NUVEX_TRY(read_count(cache_read));
  u.cache_write_input_tokens = NUVEX_TRY(read_count(cache_write));
  return u;
}

Result<CostSource> from_json(Json& v, Tag<CostSource>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "enum CostSource"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == kCostSources[0]) return CostSource::ProviderReported;
  if (s == kCostSources[1]) return CostSource::Estimated;
  return std::unexpected(base::unknown_variant(s, kCostSources));
}

Result<MessageUsage> from_json(Json& v, Tag<MessageUsage>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct MessageUsage"));
  Json *input = nullptr, *output = nullptr, *total = nullptr, *cache_read = nullptr, *cache_write = nullptr,
       *cost = nullptr, *cost_source = nullptr, *elapsed = nullptr, *first_token = nullptr, *compaction = nullptr;
  for (auto& [k, m] : v.get_ref<Json::object_t&>()) {
    if (k == "inputTokens") input = &m;
    else if (k == "outputTokens") output = &m;
    else if (k == "totalTokens") total = &m;
    else if (k == "cacheReadTokens") cache_read = &m;
    else if (k == "cacheWriteTokens") cache_write = &m;
    else if (k == "cost") cost = &m;
    else if (k == "costSource") cost_source = &m;
    else if (k == "elapsedMs") elapsed = &m;
    else if (k == "timeToFirstTokenMs") first_token = &m;
    else if (k == "isCompaction") compaction = &m;
  }
  MessageUsage u;
  u.input_tokens = NUVEX_TRY(read_count(input));
  u.output_tokens = NUVEX_TRY(read_count(output));
  u.total_tokens = NUVEX_TRY(read_count(total));
  u.cache_read_tokens = NUVEX_TRY(read_count(cache_read));
  u.cache_write_tokens = NUVEX_TRY(read_count(cache_write));
  if (cost && !cost->is_null()) u.cost = NUVEX_TRY(base::read_f64(*cost));
  if (cost_source && !cost_source->is_null()) u.cost_source = NUVEX_TRY(from_json(*cost_source, Tag<CostSource>{}));
  if (elapsed && !elapsed->is_null()) u.elapsed_ms = NUVEX_TRY(base::read_u64(*elapsed));
  if (first_token && !first_token->is_null()) u.time_to_first_token_ms = NUVEX_TRY(base::read_u64(*first_token));
  // Null reads as absent here like every other member of this record.
  if (compaction && !compaction->is_null()) u.is_compaction = NUVEX_TRY(base::read_bool(*compaction));
  return u;
}

}  // namespace nuvex::conversation
