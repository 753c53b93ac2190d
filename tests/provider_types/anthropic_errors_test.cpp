#include "provider_types/anthropic_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nuvex::provider_types {
namespace {

TEST(AnthropicErrors, ThinkingSignatureError) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Invalid `signature` in `thinking` block", true},
      {"THINKING blocks in the latest assistant message CANNOT BE MODIFIED", true},
      {"thinking block_binding mismatch", true},
      {"invalid signature", false},
      {"thinking budget exceeds max_tokens", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_thinking_signature_error(text), expected) << text;
}

}  // namespace
}  // namespace nuvex::provider_types
