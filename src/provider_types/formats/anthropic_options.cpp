#include "provider_types/formats/anthropic_options.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace nuvex::formats::anthropic {

std::string_view to_string(CacheTtl ttl) { return ttl == CacheTtl::OneHour ? "1h" : "5m"; }

base::Result<CacheTtl> parse_cache_ttl(std::string_view text) {
  const std::string lower = base::to_lower(text);
  if (lower == "5m") return CacheTtl::FiveMinutes;
  if (lower == "1h") return CacheTtl::OneHour;
  return base::fail(fmt::format("unknown CacheTtl: '{}'", lower));
}

std::string_view to_string(PrefixMismatchBehavior behavior) {
  return behavior == PrefixMismatchBehavior::Error ? "error" : "drop_block";
}

base::Result<PrefixMismatchBehavior> parse_prefix_mismatch_behavior(std::string_view text) {
  const std::string lower = base::to_lower(text);
  if (lower == "drop_block") return PrefixMismatchBehavior::DropBlock;
  if (lower == "error") return PrefixMismatchBehavior::Error;
  return base::fail(fmt::format("unknown PrefixMismatchBehavior: '{}'", lower));
}

base::Json AnthropicFormatOptions::cache_control() const {
  base::Json marker = base::Json::object();
  marker["type"] = "ephemeral";
  if (cache_ttl == CacheTtl::OneHour) marker["ttl"] = "1h";
  return marker;
}

}  // namespace nuvex::formats::anthropic
