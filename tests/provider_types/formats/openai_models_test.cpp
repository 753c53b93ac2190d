#include "provider_types/formats/openai_models.hpp"

#include <gtest/gtest.h>

#include "provider_types/formats/anthropic_errors.hpp"

namespace nuvex::formats {
namespace {

TEST(OpenAiModels, ResponsesModelNamePattern) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"o3", true},           {"o3-mini", true},      {"O4-MINI", true},        {"openai/o1", true},
      {"my-o1-preview", true}, {"gpt-5", true},       {"GPT-5.1", true},        {"gpt-5-mini", true},
      {"azure/gpt-6", true},  {"gpt-4o", false},      {"o3mini", false},        {"foo3", false},
      {"gpt-50", false},      {"gpt-4.5", false},     {"claude-opus-4", false}, {"", false},
      {"pro1", false},        {"x.o3", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_openai_responses_model(name), expected) << name;
}

TEST(OpenAiModels, ExtractReasoningEffortOnlyFromResponsesModels) {
  const std::vector<std::pair<std::string, ReasoningEffortSplit>> cases = {
      {"gpt-5-high", {"gpt-5", "high"}},
      {"o3-mini-XHIGH", {"o3-mini", "XHIGH"}},
      {"gpt-5.1-codex-none", {"gpt-5.1-codex", "none"}},
      {"gpt-5", {"gpt-5", std::nullopt}},
      {"gpt-5-mini", {"gpt-5-mini", std::nullopt}},
      {"claude-sonnet-high", {"claude-sonnet-high", std::nullopt}},
      {"grok-3-mini-low", {"grok-3-mini-low", std::nullopt}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(extract_reasoning_effort(name), expected) << name;
}

TEST(OpenAiModels, XaiReasoningTests) {
  struct Case {
    std::string name;
    bool effort;
    bool reasoning;
  };
  const std::vector<Case> cases = {
      {"grok-4.5", true, true},
      {"Grok-4.3-fast", true, true},
      {"grok-3-mini", true, true},
      {"grok-3-mini-non-reasoning", true, false},
      {"grok-4.20-beta", false, true},
      {"grok-4-0709", false, true},
      {"grok-4-fast-reasoning", false, true},
      {"grok-4-1-fast-reasoning", false, true},
      {"grok-4-fast-non-reasoning", false, false},
      {"grok-4.20-non_reasoning", false, false},
      {"grok-4", false, false},
      {"grok-3", false, false},
      {"xai/grok-4.5", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supports_xai_reasoning_effort(c.name), c.effort) << c.name;
    EXPECT_EQ(is_xai_reasoning_model(c.name), c.reasoning) << c.name;
  }
}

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
}  // namespace nuvex::formats
