#include "core/otel/posthog/redaction.hpp"

#include <array>
#include <initializer_list>
#include <vector>

#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace nuvex::otel::posthog {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

constexpr std::array<std::string_view, 11> kSensitivePatterns = {
    R"(/Users/[^/\s]+)",
    R"(/home/[^/\s]+)",
    R"((?i)C:\\Users\\[^\\\s]+)",
    R"(sk-[a-zA-Z0-9]{20,})",
    R"(pk-[a-zA-Z0-9]{20,})",
    R"((?i)key[_-]?[a-zA-Z0-9]{16,})",
    R"((?i)token[_-]?[a-zA-Z0-9]{16,})",
    R"((?i)bearer\s+[a-zA-Z0-9._-]+)",
    R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})",
    R"(https?://[^:]+:[^@]+@)",
    R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})",
};

const std::vector<base::Regex>& sensitive_patterns() {
  static const std::vector<base::Regex> compiled = [] {
    std::vector<base::Regex> out;
    // The patterns are fixed and tested; one that failed to compile would be
    // a build fault, not something to skip silently.
    for (auto pattern : kSensitivePatterns) out.push_back(base::Regex::compile(pattern).value());
    return out;
  }();
  return compiled;
}

std::string replace_matches(const base::Regex& re, const std::string& text) {
  base::Regex::Cursor cursor(re);
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto found = cursor.try_next(text, at);
    if (!found) {
      // Could not tell whether the rest holds a secret: send none of it.
      out.append(text, copied, at - copied);
      out += kRedacted;
      return out;
    }
    if (!*found) break;
    const auto begin = (*found)->begin();
    const auto end = (*found)->end();
    out.append(text, copied, begin - copied);
    out += kRedacted;
    copied = end;
    // No pattern matches the empty text; were one to, the scan stops
    // rather than loop.
    if (end == begin) break;
    at = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string sanitize_string(std::string_view text) {
  std::string out = base::to_valid_utf8(text);
  for (const auto& re : sensitive_patterns()) out = replace_matches(re, out);
  return out;
}

base::Json sanitize_value(const base::Json& value) {
  if (value.is_string()) return sanitize_string(value.get_ref<const std::string&>());
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& element : value) out.push_back(sanitize_value(element));
    return out;
  }
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [key, element] : value.items()) out[key] = sanitize_value(element);
    return out;
  }
  return value;
}

std::string_view classify_error(std::string_view text) {
  const std::string lower = base::to_lower(text);
  if (contains_any(lower, {"network", "fetch"})) return "network_error";
  if (contains_any(lower, {"timeout"})) return "timeout";
  if (contains_any(lower, {"rate"}) && contains_any(lower, {"limit"})) return "rate_limit";
  if (contains_any(lower, {"auth", "unauthorized", "401"})) return "auth_error";
  if (contains_any(lower, {"permission", "403"})) return "permission_error";
  if (contains_any(lower, {"not found", "404"})) return "not_found";
  if (contains_any(lower, {"provider"})) return "provider_error";
  if (contains_any(lower, {"config"})) return "config_error";
  if (contains_any(lower, {"extension"})) return "extension_error";
  if (contains_any(lower, {"database", "db", "sql"})) return "database_error";
  if (contains_any(lower, {"migration"})) return "migration_error";
  if (contains_any(lower, {"render", "react"})) return "render_error";
  if (contains_any(lower, {"chunk", "module"})) return "module_error";
  return "unknown_error";
}

}  // namespace nuvex::otel::posthog
