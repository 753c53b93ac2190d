#include "core/toolshim/tool_names.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace nuvex::toolshim {

namespace {

using base::trim_white_space;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kFunctionsPrefix = "functions.";

// The written name before its ":index" and without a "functions." prefix.
std::string_view bare_name(std::string_view written) {
  std::string_view name = trim_white_space(written);
  if (auto colon = name.find(':'); colon != std::string_view::npos) name = trim_white_space(name.substr(0, colon));
  if (name.starts_with(kFunctionsPrefix)) name = trim_white_space(name.substr(kFunctionsPrefix.size()));
  return name;
}

std::string_view after_last_dot(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::vector<std::string> candidates(std::string_view written) {
  const std::string_view c1 = trim_white_space(written);
  std::string_view c2 = c1;
  if (auto colon = c2.find(':'); colon != std::string_view::npos) c2 = c2.substr(0, colon);
  c2 = trim_white_space(c2);
  std::string_view c3 = c2;
  if (c3.starts_with(kFunctionsPrefix)) c3 = trim_white_space(c3.substr(kFunctionsPrefix.size()));
  std::string c4;
  for (char c : c3) {
    if (c == '.') {
      c4 += "__";
    } else {
      c4 += c;
    }
  }
  const std::string_view c5 = trim_white_space(after_last_dot(c3));

  std::vector<std::string> out;
  for (std::string_view c : {c1, c2, c3, std::string_view(c4), c5}) {
    if (out.empty() || out.back() != c) out.emplace_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_tool_name(std::string_view written, std::span<const mcp::Tool> tools) {
  const auto names = candidates(written);
  for (const auto& name : names) {
    for (const auto& tool : tools) {
      if (tool.name == name) return tool.name;
    }
  }
  for (const auto& name : names) {
    const std::string suffix = "__" + name;
    std::vector<std::string_view> matches;
    for (const auto& tool : tools) {
      if (std::string_view(tool.name).ends_with(suffix)) matches.emplace_back(tool.name);
    }
    std::ranges::sort(matches);
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    if (matches.size() == 1) return std::string(matches.front());
  }
  return std::nullopt;
}

std::string normalized_tool_alias(std::string_view written) {
  std::string_view name = trim_white_space(after_last_dot(bare_name(written)));
  auto keep = [](char c) { return is_ascii_alnum(c) || c == '_'; };
  while (!name.empty() && !keep(name.front())) name.remove_prefix(1);
  while (!name.empty() && !keep(name.back())) name.remove_suffix(1);
  return base::ascii_lower(name);
}

bool is_execute_alias(std::string_view alias) { return alias == "execute" || alias == "execute_code"; }

bool contains_unresolved_execute_alias(std::string_view text, std::span<const mcp::Tool> tools) {
  for (std::string_view word : base::split_white_space(text)) {
    std::size_t start = 0;
    while (true) {
      const auto colon = word.find(':', start);
      const std::string_view piece = word.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (is_execute_alias(normalized_tool_alias(piece)) && !resolve_tool_name(piece, tools)) return true;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return false;
}

}  // namespace nuvex::toolshim
