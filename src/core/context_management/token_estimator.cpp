#include "core/context_management/token_estimator.hpp"

#include "base/log.hpp"
#include "token_counter/token_counter.hpp"

namespace nuvex::context_management {

namespace {

template <class F>
std::size_t with_counter(F&& count) {
  auto counter = token_counter::create_token_counter();
  if (!counter) {
    base::log::warn("Failed to create token counter: " + counter.error().full_message(), {{"target", "context_mgmt"}});
    return 0;
  }
  return count(*counter);
}

}  // namespace

std::size_t NuvexTokenEstimator::count_chat_tokens(std::string_view system_prompt,
                                                   std::span<const conversation::Message> messages) const {
  return with_counter(
      [&](const token_counter::TokenCounter& c) { return c.count_chat_tokens(system_prompt, messages, {}); });
}

std::size_t NuvexTokenEstimator::count_text_tokens(std::string_view text) const {
  return with_counter([&](const token_counter::TokenCounter& c) { return c.count_tokens(text); });
}

}  // namespace nuvex::context_management
