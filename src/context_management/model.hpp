#pragma once

// What a compaction needs of the agent, behind two interfaces so that this
// component knows nothing of providers or the tokenizer: a model that
// answers one request, and an estimate of token counts.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::context_management::model {

using Completion = std::pair<conversation::Message, conversation::ProviderUsage>;

class CompactionModel {
 public:
  virtual ~CompactionModel() = default;
  // One non-streamed request without tools.
  virtual provider_types::ProviderResult<Completion> complete(
      std::string_view system_prompt, std::span<const conversation::Message> messages) const = 0;
};

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  // The estimate of a whole request with that system prompt and messages.
  virtual std::size_t count_chat_tokens(std::string_view system_prompt,
                                        std::span<const conversation::Message> messages) const = 0;
  virtual std::size_t count_text_tokens(std::string_view text) const = 0;
};

}  // namespace nuvex::context_management::model
