#include "provider_types/formats/openai_models.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <array>

#include "base/regex.hpp"

namespace nuvex::formats {

namespace {

// The patterns are constants; a compile failure is a programming error.
const base::Regex& responses_model_pattern() {
  static const base::Regex re =
      base::Regex::compile(R"((?:^|[-/])(?:o\d+(?:$|-)|gpt-(?:5|6)(?:$|[-.])))", base::Regex::CaseInsensitive).value();
  return re;
}

const base::Regex& effort_suffix_pattern() {
  static const base::Regex re =
      base::Regex::compile(R"(^(?P<base>.+)-(?P<effort>none|low|medium|high|xhigh)$)", base::Regex::CaseInsensitive)
          .value();
  return re;
}

using base::ascii_lower;

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return s.starts_with(p); });
}

}  // namespace

bool is_openai_responses_model(std::string_view model_name) { return responses_model_pattern().is_match(model_name); }

ReasoningEffortSplit extract_reasoning_effort(std::string_view model_name) {
  if (is_openai_responses_model(model_name)) {
    const auto& re = effort_suffix_pattern();
    if (auto m = re.find(model_name))
      return {std::string(*m->named(re, "base")), std::string(*m->named(re, "effort"))};
  }
  return {std::string(model_name), std::nullopt};
}

bool supports_xai_reasoning_effort(std::string_view model_name) {
  return starts_with_any(ascii_lower(model_name), {"grok-4.5", "grok-4.3", "grok-3-mini"});
}

bool is_xai_reasoning_model(std::string_view model_name) {
  const std::string name = ascii_lower(model_name);
  if (name.contains("non-reasoning") || name.contains("non_reasoning")) return false;
  if (supports_xai_reasoning_effort(name)) return true;
  return starts_with_any(name, {"grok-4.20", "grok-4-0709", "grok-4-fast-reasoning", "grok-4-1-fast-reasoning"});
}

}  // namespace nuvex::formats
