#pragma once

// Model-name tests of the OpenAI-style and xAI wire formats, and the tables
// that turn a user's thinking effort into the "reasoning_effort" text a model
// family accepts.

#include <optional>
#include <string>
#include <string_view>

#include "provider_types/thinking.hpp"

namespace nuvex::provider_types {

// A name segment (at the start or after "-" or "/") that is "o" plus digits
// ending the name or followed by "-", or "gpt-5"/"gpt-6" ending the name or
// followed by "-" or "."; case-insensitive.
bool is_openai_responses_model(std::string_view model_name);

struct ReasoningEffortSplit {
  std::string base;
  std::optional<std::string> effort;  // lower-cased
  bool operator==(const ReasoningEffortSplit&) const = default;
};

// Splits "<base>-<none|low|medium|high|xhigh>" (any case) off a responses
// model name; other names come back whole with no effort. The base keeps its
// case.
ReasoningEffortSplit extract_reasoning_effort(std::string_view model_name);

// The effort text the model's OpenAI family accepts that is closest to
// `effort`; nothing when the family takes none (a pro model cannot be
// switched off).
std::optional<std::string> openai_reasoning_effort_for_thinking(std::string_view model_name,
                                                                ThinkingEffort effort);

bool supports_xai_reasoning_effort(std::string_view model_name);
bool is_xai_reasoning_model(std::string_view model_name);

// Every xAI effort model takes some value for every thinking effort.
std::string xai_reasoning_effort_for_thinking(std::string_view model_name, ThinkingEffort effort);

}  // namespace nuvex::provider_types
