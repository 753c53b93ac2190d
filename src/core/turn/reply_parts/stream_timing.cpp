#include "core/turn/reply_parts/stream_timing.hpp"

#include <algorithm>
#include <cstdint>

namespace nuvex::turn::reply_parts {
namespace {

std::uint64_t whole_ms(StreamClock::duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

}  // namespace

bool message_has_timing_content(const conversation::Message& message) {
  return std::ranges::any_of(message.content, [](const conversation::MessageContentBlock& block) {
    return !block.as<conversation::SystemNotificationContent>();
  });
}

void fill_stream_timing(conversation::ProviderUsage& usage, StreamClock::time_point start,
                        std::optional<StreamClock::time_point> first_content) {
  auto& stats = usage.stats ? *usage.stats : usage.stats.emplace();
  if (!stats.time_to_first_token_ms && first_content) stats.time_to_first_token_ms = whole_ms(*first_content - start);
  if (!stats.generation_duration_ms) stats.generation_duration_ms = whole_ms(StreamClock::now() - start);
}

}  // namespace nuvex::turn::reply_parts
