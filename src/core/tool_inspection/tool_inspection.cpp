#include "core/tool_inspection/tool_inspection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "base/log.hpp"
#include "base/overloaded.hpp"

namespace nuvex::tool_inspection {

namespace {

using conversation::ToolRequest;

constexpr std::string_view kPermissionInspectorName = "permission";

void remove_id(std::vector<ToolRequest>& list, const std::string& id) {
  std::erase_if(list, [&](const ToolRequest& r) { return r.id == id; });
}

bool holds_id(const std::vector<ToolRequest>& list, const std::string& id) {
  return std::ranges::any_of(list, [&](const ToolRequest& r) { return r.id == id; });
}

}  // namespace

std::string_view log_word(const InspectionAction& action) {
  return std::visit(base::Overloaded{
                        [](const Allow&) { return std::string_view("ALLOW"); },
                        [](const Block&) { return std::string_view("BLOCK"); },
                        [](const Alert&) { return std::string_view("ALERT"); },
                    },
                    action);
}

bool is_shell_tool(std::string_view tool_name) {
  return tool_name == "shell" || tool_name.ends_with("__shell");
}

void ToolInspectionManager::add_inspector(std::unique_ptr<ToolInspector> inspector) {
  inspectors_.push_back(std::move(inspector));
}

std::vector<InspectionResult> ToolInspectionManager::inspect_tools(std::string_view session_id,
                                                                   std::span<const ToolRequest> requests,
                                                                   std::span<const conversation::Message> messages,
                                                                   conversation::NuvexMode mode) const {
  std::vector<InspectionResult> out;
  for (const auto& inspector : inspectors_) {
    if (!inspector->is_enabled()) continue;
    const std::string count = std::to_string(requests.size());
    base::log::debug("Running tool inspector", {{"inspector_name", inspector->name()}, {"tool_count", count}});
    auto results = inspector->inspect(session_id, requests, messages, mode);
    if (!results) {
      const std::string error = results.error().full_message();
      base::log::error("Tool inspector failed", {{"inspector_name", inspector->name()}, {"error", error}});
      continue;
    }
    const std::string result_count = std::to_string(results->size());
    base::log::debug("Tool inspector completed",
                     {{"inspector_name", inspector->name()}, {"result_count", result_count}});
    std::ranges::move(*results, std::back_inserter(out));
  }
  return out;
}

PermissionFiling* ToolInspectionManager::permission_inspector() const {
  for (const auto& inspector : inspectors_) {
    if (inspector->name() != kPermissionInspectorName) continue;
    return dynamic_cast<PermissionFiling*>(inspector.get());
  }
  return nullptr;
}

void ToolInspectionManager::apply_tool_annotations(std::span<const mcp::Tool> tools) const {
  if (auto* permission = permission_inspector()) permission->apply_tool_annotations(tools);
}

std::optional<PermissionCheckResult> ToolInspectionManager::process_inspection_results_with_permission_inspector(
    std::span<const ToolRequest> requests, std::span<const InspectionResult> results) const {
  auto* permission = permission_inspector();
  if (!permission) return std::nullopt;
  return permission->process_inspection_results(requests, results);
}

PermissionCheckResult apply_inspection_results_to_permissions(PermissionCheckResult check,
                                                              std::span<const InspectionResult> results) {
  if (results.empty()) return check;
  std::map<std::string, ToolRequest, std::less<>> by_id;
  for (const auto* list : {&check.approved, &check.needs_approval, &check.denied})
    for (const auto& request : *list) by_id.insert_or_assign(request.id, request);

  for (const auto& result : results) {
    const std::string confidence = fmt::format("{}", result.confidence);
    const std::string finding = result.finding_id ? fmt::format("Some({:?})", *result.finding_id) : std::string("None");
    base::log::info("inspection result applied", {{"security.event_type", "inspection_result"},
                                                  {"security.action", log_word(result.action)},
                                                  {"security.confidence", confidence},
                                                  {"security.finding_id", finding},
                                                  {"tool.request_id", result.tool_request_id},
                                                  {"inspector.name", result.inspector_name},
                                                  {"inspector.reason", result.reason}});
    const auto& id = result.tool_request_id;
    const auto found = by_id.find(id);
    if (std::holds_alternative<Block>(result.action)) {
      remove_id(check.approved, id);
      remove_id(check.needs_approval, id);
      if (found != by_id.end() && !holds_id(check.denied, id)) check.denied.push_back(found->second);
    } else if (std::holds_alternative<Alert>(result.action)) {
      remove_id(check.approved, id);
      if (found != by_id.end() && !holds_id(check.denied, id) && !holds_id(check.needs_approval, id))
        check.needs_approval.push_back(found->second);
    }
  }
  return check;
}

}  // namespace nuvex::tool_inspection
