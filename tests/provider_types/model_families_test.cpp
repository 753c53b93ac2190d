#include "provider_types/model_families.hpp"

#include <gtest/gtest.h>

#include <array>


namespace nuvex::provider_types {
namespace {

TEST(OpenAiModels, ResponsesModelNamePattern) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"o3", true},      {"o3-mini", true}, {"O4-MINI", true},    {"openai/o1", true},   {"my-o1-preview", true},
      {"gpt-5", true},   {"GPT-5.1", true}, {"gpt-5-mini", true}, {"azure/gpt-6", true}, {"gpt-4o", false},
      {"o3mini", false}, {"foo3", false},   {"gpt-50", false},    {"gpt-4.5", false},    {"claude-opus-4", false},
      {"", false},       {"pro1", false},   {"x.o3", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_openai_responses_model(name), expected) << name;
}

TEST(OpenAiModels, ExtractReasoningEffortOnlyFromResponsesModels) {
  const std::vector<std::pair<std::string, ReasoningEffortSplit>> cases = {
      {"gpt-5-high", {"gpt-5", "high"}},
      {"o3-mini-XHIGH", {"o3-mini", "xhigh"}},
      {"GPT-5-HIGH", {"GPT-5", "high"}},
      {"o3-mini-high-low", {"o3-mini-high", "low"}},
      {"gpt-4o-high", {"gpt-4o-high", std::nullopt}},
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

TEST(OpenAiModels, OpenAiEffortByFamily) {
  using E = provider_types::ThinkingEffort;
  using V = std::optional<std::string>;
  const V none = std::nullopt;
  struct Case {
    std::string name;
    std::array<V, 5> by_effort;  // off, low, medium, high, max
  };
  const std::vector<Case> cases = {
      // plain: no gpt-5/gpt-6; "-pro" only matters for those
      {"o3", {"low", "low", "medium", "high", "high"}},
      {"o3-pro", {"low", "low", "medium", "high", "high"}},
      // gpt-5 early
      {"gpt-5.1", {"low", "low", "medium", "high", "high"}},
      {"GPT-5-mini", {"low", "low", "medium", "high", "high"}},
      // pro
      {"gpt-5-pro", {none, "high", "high", "high", "high"}},
      {"openai/pro-gpt-6", {none, "high", "high", "high", "high"}},
      {"gpt-6-pro", {none, "high", "high", "high", "high"}},
      // gpt-5 late
      {"gpt-5.4-mini", {"none", "low", "medium", "high", "xhigh"}},
      {"gpt-5-6", {"none", "low", "medium", "high", "xhigh"}},
      // gpt-6 limited
      {"gpt-6.1-sol@2026-01-01", {"low", "low", "medium", "high", "max"}},
      {"openai/gpt-6.1-sol", {"low", "low", "medium", "high", "max"}},
      {"gpt-6-1-sol-mini", {"low", "low", "medium", "high", "max"}},
      {"gpt-6-astra", {"low", "low", "medium", "high", "max"}},
      {"gpt-6.1-solar-astra", {"low", "low", "medium", "high", "max"}},
      // gpt-6 full, also when the name holds gpt-5 too
      {"gpt-6.1-solar", {"none", "low", "medium", "high", "max"}},
      {"xgpt-6.1-sol", {"none", "low", "medium", "high", "max"}},
      {"gpt-6", {"none", "low", "medium", "high", "max"}},
      {"gpt-5.4-gpt-6", {"none", "low", "medium", "high", "max"}},
  };
  const std::array efforts = {E::Off, E::Low, E::Medium, E::High, E::Max};
  for (const auto& c : cases)
    for (std::size_t i = 0; i < efforts.size(); ++i)
      EXPECT_EQ(openai_reasoning_effort_for_thinking(c.name, efforts[i]), c.by_effort[i])
          << c.name << " / " << provider_types::to_string(efforts[i]);
}

TEST(OpenAiModels, XaiEffortTable) {
  using E = provider_types::ThinkingEffort;
  struct Case {
    std::string name;
    std::array<std::string, 5> by_effort;  // off, low, medium, high, max
  };
  const std::vector<Case> cases = {
      {"grok-4.3", {"none", "low", "medium", "high", "high"}},
      {"GROK-4.3-fast", {"none", "low", "medium", "high", "high"}},
      {"grok-3-mini", {"low", "low", "high", "high", "high"}},
      {"grok-4.5", {"low", "low", "medium", "high", "high"}},
  };
  const std::array efforts = {E::Off, E::Low, E::Medium, E::High, E::Max};
  for (const auto& c : cases)
    for (std::size_t i = 0; i < efforts.size(); ++i)
      EXPECT_EQ(xai_reasoning_effort_for_thinking(c.name, efforts[i]), c.by_effort[i])
          << c.name << " / " << provider_types::to_string(efforts[i]);
}

}  // namespace
}  // namespace nuvex::provider_types
