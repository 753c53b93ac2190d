#include "provider_types/model_families.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

#include "base/ascii.hpp"
#include "base/regex.hpp"

namespace nuvex::provider_types {

namespace {

using base::ascii_lower;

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

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return s.starts_with(p); });
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return s.contains(n); });
}

// The wire values, as bits of the set a family accepts.
enum EffortValue : unsigned {
  None = 1u << 0,
  Low = 1u << 1,
  Medium = 1u << 2,
  High = 1u << 3,
  XHigh = 1u << 4,
  Max = 1u << 5
};

std::string_view wire_text(EffortValue v) {
  switch (v) {
    case None: return "none";
    case Low: return "low";
    case Medium: return "medium";
    case High: return "high";
    case XHigh: return "xhigh";
    case Max: return "max";
  }
  return {};
}

// An occurrence of `needle` standing as its own name segment: a dated
// "@2025-..." or a "-mini" may follow it, but not more letters.
bool has_delimited_token(std::string_view name, std::string_view needle) {
  for (auto at = name.find(needle); at != std::string_view::npos; at = name.find(needle, at + 1)) {
    const bool starts = at == 0 || std::string_view("./-").contains(name[at - 1]);
    const auto after = at + needle.size();
    const bool ends = after == name.size() || name[after] == '-' || name[after] == '@';
    if (starts && ends) return true;
  }
  return false;
}

unsigned accepted_efforts(std::string_view lower_name) {
  const bool gpt5 = lower_name.contains("gpt-5");
  const bool gpt6 = lower_name.contains("gpt-6");
  if (!gpt5 && !gpt6) return Low | Medium | High;
  if (contains_any(lower_name, {"-pro", "/pro"})) return High;
  if (gpt6) {
    const bool limited = lower_name.contains("astra") || has_delimited_token(lower_name, "gpt-6.1-sol") ||
                         has_delimited_token(lower_name, "gpt-6-1-sol");
    return limited ? Low | Medium | High | XHigh | Max : None | Low | Medium | High | XHigh | Max;
  }
  if (contains_any(lower_name, {"gpt-5.4", "gpt-5-4", "gpt-5.5", "gpt-5-5", "gpt-5.6", "gpt-5-6"}))
    return None | Low | Medium | High | XHigh;
  return Low | Medium | High;
}

// Nearest first: a family without the asked value gets the closest one it has.
std::span<const EffortValue> candidates(ThinkingEffort effort) {
  static constexpr std::array<EffortValue, 2> off{None, Low};
  static constexpr std::array<EffortValue, 4> low{Low, Medium, High, XHigh};
  static constexpr std::array<EffortValue, 4> medium{Medium, High, Low, XHigh};
  static constexpr std::array<EffortValue, 4> high{High, Medium, XHigh, Low};
  static constexpr std::array<EffortValue, 5> max{Max, XHigh, High, Medium, Low};
  switch (effort) {
    case ThinkingEffort::Off: return off;
    case ThinkingEffort::Low: return low;
    case ThinkingEffort::Medium: return medium;
    case ThinkingEffort::High: return high;
    case ThinkingEffort::Max: return max;
  }
  return {};
}

}  // namespace

bool is_openai_responses_model(std::string_view model_name) { return responses_model_pattern().is_match(model_name); }

ReasoningEffortSplit extract_reasoning_effort(std::string_view model_name) {
  if (is_openai_responses_model(model_name)) {
    const auto& re = effort_suffix_pattern();
    if (auto m = re.find(model_name)) return {std::string(*m->named(re, "base")), ascii_lower(*m->named(re, "effort"))};
  }
  return {std::string(model_name), std::nullopt};
}

std::optional<std::string> openai_reasoning_effort_for_thinking(std::string_view model_name, ThinkingEffort effort) {
  const unsigned accepted = accepted_efforts(ascii_lower(model_name));
  for (EffortValue v : candidates(effort))
    if (accepted & v) return std::string(wire_text(v));
  return std::nullopt;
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

std::string xai_reasoning_effort_for_thinking(std::string_view model_name, ThinkingEffort effort) {
  const std::string name = ascii_lower(model_name);
  switch (effort) {
    case ThinkingEffort::Off: return name.starts_with("grok-4.3") ? "none" : "low";
    case ThinkingEffort::Low: return "low";
    case ThinkingEffort::Medium: return name.starts_with("grok-3-mini") ? "high" : "medium";
    case ThinkingEffort::High:
    case ThinkingEffort::Max: return "high";
  }
  return "high";
}

}  // namespace nuvex::provider_types
