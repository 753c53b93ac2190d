#include "core/turn/reply_parts/tool_list.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "core/agents/tool_visibility.hpp"

namespace nuvex::turn::reply_parts {

std::vector<mcp::Tool> prepare_inference_tools(std::vector<mcp::Tool> tools) {
  std::erase_if(tools, [](const mcp::Tool& t) { return !agents::is_tool_visible_to_model(t); });
  // std::string compares through char_traits<char>::compare, that is memcmp: unsigned bytes.
  std::ranges::stable_sort(tools, {}, &mcp::Tool::name);
  return tools;
}

base::Result<void> ensure_unique_tool_names(const std::vector<mcp::Tool>& tools) {
  std::unordered_set<std::string_view> seen;
  for (const auto& tool : tools)
    if (!seen.insert(tool.name).second) return base::fail(fmt::format("multiple tools registered '{}'", tool.name));
  return {};
}

}  // namespace nuvex::turn::reply_parts
