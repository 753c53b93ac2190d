#pragma once

// The token estimate the compaction component asks for, answered by a fresh
// local counter per call.

#include <cstddef>
#include <span>
#include <string_view>

#include "context_management/model.hpp"

namespace nuvex::context_management {

// A counter that cannot be created logs a warning and counts 0, so the
// compaction goes on with a zero estimate.
class NuvexTokenEstimator final : public context_management::model::TokenEstimator {
 public:
  std::size_t count_chat_tokens(std::string_view system_prompt,
                                std::span<const conversation::Message> messages) const override;
  std::size_t count_text_tokens(std::string_view text) const override;
};

}  // namespace nuvex::context_management
