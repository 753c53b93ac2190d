#include "providers/cli_common.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/record_codec.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers::cli_common {

namespace {

using Count = std::optional<std::int32_t>;
namespace codec = base::codec;

// A CLI's error event names its failure in "error" or else in "message".
struct ErrorEvent {
  Loose<std::string> error;
  Loose<std::string> message;
};
constexpr auto kErrorEvent = codec::record<ErrorEvent>("ErrorEvent", codec::defaulted("error", &ErrorEvent::error),
                                                       codec::defaulted("message", &ErrorEvent::message))
                                 .objects_only();
base::Result<ErrorEvent> from_json(base::Json& v, base::Tag<ErrorEvent>) { return codec::read(kErrorEvent, v); }

Count read_count(const base::Json& usage, const char* key) {
  if (!usage.is_object()) return std::nullopt;
  const auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  std::int64_t value = 0;
  if (it->is_number_integer()) {
    value = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    const auto wide = it->get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    value = static_cast<std::int64_t>(wide);
  } else {
    return std::nullopt;
  }
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int32_t add(std::int32_t a, std::int32_t b) {
  const auto sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

provider_types::ProviderError error_from_event(std::string_view label, const base::Json& event) {
  const auto read = read_loose<ErrorEvent>(event);
  std::string_view message = "Unknown error";
  if (read && read->error) message = *read->error;
  else if (read && read->message) message = *read->message;
  if (message.find("context window exceeded") != std::string_view::npos)
    return provider_types::ProviderError::context_length_exceeded(std::string(message));
  return provider_types::ProviderError::request_failed(fmt::format("{} error: {}", label, message));
}

conversation::Usage extract_usage_tokens(const base::Json& usage) {
  const Count input = read_count(usage, "input_tokens");
  const Count output = read_count(usage, "output_tokens");
  const Count total = read_count(usage, "total_tokens");
  const Count cache_read = read_count(usage, "cache_read_input_tokens");
  const Count cache_write = read_count(usage, "cache_creation_input_tokens");
  const std::int32_t cache = add(cache_read.value_or(0), cache_write.value_or(0));

  conversation::Usage out;
  if (input) out.input_tokens = add(*input, cache);
  if (total) {
    out.total_tokens = add(*total, cache);
  } else if (out.input_tokens && output) {
    out.total_tokens = add(*out.input_tokens, *output);
  } else if (out.input_tokens) {
    out.total_tokens = out.input_tokens;
  } else {
    out.total_tokens = output;
  }
  out.output_tokens = output;
  out.cache_read_input_tokens = cache_read;
  out.cache_write_input_tokens = cache_write;
  return out;
}

}  // namespace nuvex::providers::cli_common
