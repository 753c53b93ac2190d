#include "core/agents/tool_visibility.hpp"

#include <algorithm>
#include <string_view>

namespace nuvex::agents {
namespace {

bool is_visible_to(const mcp::Tool& tool, std::string_view audience) {
  if (!tool.meta || !tool.meta->is_object()) return true;
  const auto ui = tool.meta->find("ui");
  if (ui == tool.meta->end() || !ui->is_object()) return true;
  const auto visibility = ui->find("visibility");
  if (visibility == ui->end()) return true;
  if (!visibility->is_array()) return false;
  return std::ranges::any_of(*visibility, [&](const base::Json& v) { return v.is_string() && v == audience; });
}

}  // namespace

bool is_tool_visible_to_model(const mcp::Tool& tool) { return is_visible_to(tool, "model"); }
bool is_tool_visible_to_app(const mcp::Tool& tool) { return is_visible_to(tool, "app"); }

}  // namespace nuvex::agents
