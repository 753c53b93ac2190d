#pragma once

// Token counts of model calls: `Usage` as providers report it, `ProviderUsage`
// as it travels with a reply, `MessageUsage` as a message stores it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace nuvex::conversation {

using base::Json;
using base::Result;
using base::Tag;

struct Usage {
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::int32_t> total_tokens;
  std::optional<std::int32_t> cache_read_input_tokens;
  std::optional<std::int32_t> cache_write_input_tokens;

  // Sums per member; a present total is never recomputed; all sums saturate
  // at the 32-bit bounds.
  Usage& operator+=(const Usage& other);
  void add_assign(const Usage& other) { *this += other; }
  bool operator==(const Usage&) const = default;
};

enum class CostSource { ProviderReported, Estimated };  // "provider_reported", "estimated"

// Figures about one model call besides its tokens; a provider reports what it
// measures and the stream fills in the timings it did not.
struct ProviderStats {
  std::optional<std::uint64_t> time_to_first_token_ms;
  // From the request to the end of the reply.
  std::optional<std::uint64_t> generation_duration_ms;
  bool operator==(const ProviderStats&) const = default;
};

struct ProviderUsage {
  std::string model;
  Usage usage;
  std::optional<double> cost;
  std::optional<CostSource> cost_source;
  std::optional<std::string> response_id;
  std::optional<std::vector<std::string>> finish_reasons;
  std::optional<Json> extra_data;
  std::optional<ProviderStats> stats;

  ProviderUsage() = default;
  ProviderUsage(std::string model_name, Usage u) : model(std::move(model_name)), usage(u) {}
};

struct MessageUsage {
  std::optional<std::int32_t> input_tokens;        // "inputTokens"
  std::optional<std::int32_t> output_tokens;       // "outputTokens"
  std::optional<std::int32_t> total_tokens;        // "totalTokens"
  std::optional<std::int32_t> cache_read_tokens;   // "cacheReadTokens"
  std::optional<std::int32_t> cache_write_tokens;  // "cacheWriteTokens"
  std::optional<double> cost;                      // "cost"
  std::optional<CostSource> cost_source;           // "costSource"
  std::optional<std::uint64_t> elapsed_ms;         // "elapsedMs"
  std::optional<std::uint64_t> time_to_first_token_ms;  // "timeToFirstTokenMs"
  bool is_compaction = false;                      // "isCompaction"
  bool operator==(const MessageUsage&) const = default;
};

Json to_json(const Usage&);
Json to_json(CostSource);
Json to_json(const MessageUsage&);
Result<Usage> from_json(Json&, Tag<Usage>);
Result<CostSource> from_json(Json&, Tag<CostSource>);
Result<MessageUsage> from_json(Json&, Tag<MessageUsage>);

}  // namespace nuvex::conversation
