#pragma once

// Model-name tests of the OpenAI-style and xAI wire formats.

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::formats {

// A name segment (at the start or after "-" or "/") that is "o" plus digits
// ending the name or followed by "-", or "gpt-5"/"gpt-6" ending the name or
// followed by "-" or "."; case-insensitive.
bool is_openai_responses_model(std::string_view model_name);

struct ReasoningEffortSplit {
  std::string base;
  std::optional<std::string> effort;  // as written in the name
  bool operator==(const ReasoningEffortSplit&) const = default;
};

// Splits "<base>-<none|low|medium|high|xhigh>" (any case) off a responses
// model name; other names come back whole with no effort.
ReasoningEffortSplit extract_reasoning_effort(std::string_view model_name);

bool supports_xai_reasoning_effort(std::string_view model_name);
bool is_xai_reasoning_model(std::string_view model_name);

}  // namespace nuvex::formats
