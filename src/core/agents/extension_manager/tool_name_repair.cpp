#include "core/agents/extension_manager/tool_name_repair.hpp"

#include "base/utf8.hpp"

namespace nuvex::agents::extension_manager {

namespace {

bool matches(std::string_view base, const ToolNameCandidate& c) {
  const std::string& e = c.exposed_name;
  if (base == e) return true;
  if (const auto sep = e.find("__"); sep != std::string::npos) {
    if (base == e.substr(0, sep) + "." + e.substr(sep + 2)) return true;
  }
  if (c.owner && (base == *c.owner + "." + e || base == *c.owner + "__" + e)) return true;
  return false;
}

}  // namespace

std::optional<std::string> recover_mangled_tool_name(std::string_view requested,
                                                     std::span<const ToolNameCandidate> candidates) {
  std::string_view base = base::trim_white_space(requested);
  constexpr std::string_view kPrefix = "functions.";
  if (base.starts_with(kPrefix)) base.remove_prefix(kPrefix.size());

  std::optional<std::string> found;
  for (const auto& c : candidates) {
    // A candidate spelled exactly as asked needs no repair.
    if (c.exposed_name == requested || !matches(base, c)) continue;
    if (!found) {
      found = c.exposed_name;
    } else if (*found != c.exposed_name) {
      return std::nullopt;  // two offered names fit: do not guess
    }
  }
  return found;
}

}  // namespace nuvex::agents::extension_manager
