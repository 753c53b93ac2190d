#include "core/context_management/context_tokens.hpp"

#include <fmt/format.h>

#include <limits>

#include "token_counter/token_counter.hpp"

namespace nuvex::context_management {

namespace {

// The agent-visible messages, each counted on its own by `count`.
template <class Count>
std::size_t sum_visible(std::span<const conversation::Message> messages, const Count& count) {
  std::size_t total = 0;
  for (const auto& message : messages)
    if (message.metadata.agent_visible) total += count(std::span(&message, 1));
  return total;
}

}  // namespace

base::Result<std::int32_t> count_context_tokens(std::span<const conversation::Message> messages) {
  auto counter = token_counter::create_token_counter();
  if (!counter) return base::fail("Failed to create token counter: " + counter.error().full_message());
  const std::size_t total = sum_visible(
      messages, [&](std::span<const conversation::Message> one) { return counter->count_chat_tokens("", one, {}); });
  if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return base::fail(fmt::format("Token count {} does not fit in a signed 32-bit integer", total));
  }
  return static_cast<std::int32_t>(total);
}

std::size_t context_tokens_upper_bound(std::span<const conversation::Message> messages) {
  return sum_visible(messages, [](std::span<const conversation::Message> one) {
    return token_counter::chat_tokens_upper_bound("", one);
  });
}

}  // namespace nuvex::context_management
