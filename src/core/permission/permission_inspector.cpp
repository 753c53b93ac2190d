#include "core/permission/permission_inspector.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "core/permission/permission_judge.hpp"

namespace nuvex::permission {

namespace {

using config::StoredPermissionLevel;
using conversation::NuvexMode;
using conversation::ToolRequest;
using tool_inspection::Alert;
using tool_inspection::Allow;
using tool_inspection::Block;
using tool_inspection::InspectionAction;
using tool_inspection::InspectionResult;
using tool_inspection::PermissionCheckResult;

InspectionResult result(const ToolRequest& request, InspectionAction action, std::string_view reason) {
  return InspectionResult{
      .tool_request_id = request.id,
      .action = std::move(action),
      .reason = std::string(reason),
      .confidence = 1.0F,
      .inspector_name = std::string(kPermissionInspectorName),
      .finding_id = std::nullopt,
  };
}

bool annotated_read_only(const mcp::Tool& tool) {
  if (!tool.annotations || !tool.annotations->is_object()) return false;
  const auto hint = tool.annotations->find("readOnlyHint");
  return hint != tool.annotations->end() && hint->is_boolean() && hint->get<bool>();
}

}  // namespace

PermissionInspector::PermissionInspector(std::shared_ptr<config::PermissionManager> permission_manager,
                                         std::shared_ptr<providers::ProviderSlot> provider,
                                         std::shared_ptr<session::SessionManager> session_manager)
    : permission_manager_(std::move(permission_manager)),
      provider_(std::move(provider)),
      session_manager_(std::move(session_manager)) {}

void PermissionInspector::apply_tool_annotations(std::span<const mcp::Tool> tools) {
  std::set<std::string, std::less<>> readonly;
  for (const auto& tool : tools)
    if (annotated_read_only(tool)) readonly.insert(tool.name);
  {
    std::unique_lock lock(readonly_mutex_);
    readonly_tools_.swap(readonly);
  }
  if (auto stored = permission_manager_->apply_tool_annotations(tools); !stored)
    base::log::warn("Failed to store tool annotations for smart approve", {{"error", stored.error().full_message()}});
}

bool PermissionInspector::is_readonly_annotated_tool(std::string_view tool_name) const {
  std::shared_lock lock(readonly_mutex_);
  return readonly_tools_.contains(tool_name);
}

base::Result<std::vector<InspectionResult>> PermissionInspector::inspect(std::string_view session_id,
                                                                         std::span<const ToolRequest> requests,
                                                                         std::span<const conversation::Message>,
                                                                         NuvexMode mode) {
  std::vector<InspectionResult> results;
  std::vector<ToolRequest> set_aside;  // for the judge

  for (const auto& request : requests) {
    if (!request.tool_call) continue;
    const std::string& name = request.tool_call->name;
    const auto user_level = permission_manager_->get_permission(config::kUserPrincipal, name);

    // The user's "never allow" holds whatever the mode.
    if (user_level == StoredPermissionLevel::NeverAllow) {
      results.push_back(result(request, Block{}, kReasonUserDenies));
      continue;
    }
    if (mode == NuvexMode::Chat) continue;
    if (mode == NuvexMode::Auto) {
      results.push_back(result(request, Allow{}, kReasonAutoMode));
      continue;
    }

    const bool smart = mode == NuvexMode::SmartApprove;
    const bool extension_management = name == kExtensionManagementTool;
    if (user_level == StoredPermissionLevel::AlwaysAllow) {
      results.push_back(
          result(request, Allow{}, is_readonly_annotated_tool(name) ? kReasonReadOnlyAnnotation : kReasonUserAllows));
    } else if (user_level == StoredPermissionLevel::AskBefore) {
      results.push_back(
          result(request, Alert{}, extension_management ? kReasonExtensionManagement : kReasonNeedsApproval));
    } else if (smart && is_readonly_annotated_tool(name)) {
      results.push_back(result(request, Allow{}, kReasonReadOnlyAnnotation));
    } else if (extension_management) {
      results.push_back(result(request, Alert{std::string(kExtensionManagementAlert)}, kReasonExtensionManagement));
    } else if (smart) {
      const auto remembered = permission_manager_->get_permission(config::kSmartApprovePrincipal, name);
      if (remembered == StoredPermissionLevel::AskBefore || remembered == StoredPermissionLevel::NeverAllow) {
        results.push_back(result(request, Alert{}, kReasonNeedsApproval));
      } else {
        set_aside.push_back(request);
      }
    } else {
      results.push_back(result(request, Alert{}, kReasonNeedsApproval));
    }
  }

  if (set_aside.empty()) return results;

  std::vector<std::string> read_only_ids;
  if (provider_ && session_manager_) {
    // Held across the model call, so the provider cannot change under the judge.
    read_only_ids = provider_->with_locked([&](provider_types::Provider* provider) {
      return provider ? permission_judge::detect_read_only_requests(*provider, *session_manager_, session_id, set_aside)
                      : std::vector<std::string>{};
    });
  }

  for (const auto& request : set_aside) {
    if (std::ranges::find(read_only_ids, request.id) != read_only_ids.end()) {
      results.push_back(result(request, Allow{}, kReasonJudgeReadOnly));
      continue;
    }
    const std::string& name = request.tool_call->name;
    if (auto stored = permission_manager_->update_permission(config::kSmartApprovePrincipal, name,
                                                             StoredPermissionLevel::AskBefore);
        !stored) {
      base::log::warn("Failed to remember a tool as ask-before for smart approve",
                      {{"tool_name", name}, {"error", stored.error().full_message()}});
    }
    results.push_back(result(request, Alert{}, kReasonNeedsApproval));
  }
  return results;
}

PermissionCheckResult PermissionInspector::process_inspection_results(std::span<const ToolRequest> requests,
                                                                      std::span<const InspectionResult> results) {
  // The first result of this inspector about each request, by request id.
  std::unordered_map<std::string_view, const InspectionResult*> own;
  std::vector<InspectionResult> others;
  for (const auto& r : results) {
    if (r.inspector_name == kPermissionInspectorName) own.try_emplace(r.tool_request_id, &r);
    else others.push_back(r);
  }

  PermissionCheckResult check;
  for (const auto& request : requests) {
    const auto found = own.find(request.id);
    if (found == own.end()) {
      check.needs_approval.push_back(request);
      continue;
    }
    const InspectionAction& action = found->second->action;
    if (std::holds_alternative<Allow>(action)) check.approved.push_back(request);
    else if (std::holds_alternative<Block>(action)) check.denied.push_back(request);
    else check.needs_approval.push_back(request);
  }

  if (others.empty()) return check;
  return tool_inspection::apply_inspection_results_to_permissions(std::move(check), others);
}

}  // namespace nuvex::permission
