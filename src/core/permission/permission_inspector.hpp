#pragma once

// The permission inspector: files each tool request of a model response as
// allowed, needing the user's approval or blocked, from the session's mode,
// the user's standing permissions (principal "user" of permission.yaml), the
// tools' read-only annotations and, in smart-approve mode, the permission
// judge's verdict, whose negative answers are remembered under the principal
// "smart_approve". It is also the inspector that turns every inspector's
// verdicts into the filing of the batch.
//
// The user's "never allow" blocks a tool in every mode, auto and chat
// included.
//
// Threading: shared by every turn of the agent. The read-only set sits behind
// a reader-writer lock held only for a lookup or a swap; the provider slot's
// mutex is held for the whole judge call (so a provider change waits for it)
// and released before any permission is written.

#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/provider_slot.hpp"
#include "core/session/session_manager.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::permission {

inline constexpr std::string_view kPermissionInspectorName = "permission";
inline constexpr std::string_view kExtensionManagementTool = "extensionmanager__manage_extensions";

// The reasons of this inspector's results.
inline constexpr std::string_view kReasonAutoMode = "Auto mode - all tools approved";
inline constexpr std::string_view kReasonUserDenies = "User permission denies this tool";
inline constexpr std::string_view kReasonUserAllows = "User permission allows this tool";
inline constexpr std::string_view kReasonReadOnlyAnnotation = "Tool annotated as read-only";
inline constexpr std::string_view kReasonNeedsApproval = "Tool requires user approval";
inline constexpr std::string_view kReasonExtensionManagement = "Extension management requires user approval";
inline constexpr std::string_view kReasonJudgeReadOnly = "LLM detected as read-only";
// The message of the only alert that carries one.
inline constexpr std::string_view kExtensionManagementAlert = "Extension management requires approval for security";

class PermissionInspector final : public tool_inspection::ToolInspector, public tool_inspection::PermissionFiling {
 public:
  // All three are shared with the agent, never copied, and must not be null.
  PermissionInspector(std::shared_ptr<config::PermissionManager> permission_manager,
                      std::shared_ptr<providers::ProviderSlot> provider,
                      std::shared_ptr<session::SessionManager> session_manager);

  std::string_view name() const override { return kPermissionInspectorName; }

  // One result per valid request that the mode and the permissions decide
  // (none in chat mode, except the user's "never allow"); in smart-approve
  // mode the undecided requests go to the judge in one model call. Never
  // fails: a judge that cannot answer makes the requests need approval.
  base::Result<std::vector<tool_inspection::InspectionResult>> inspect(
      std::string_view session_id, std::span<const conversation::ToolRequest> requests,
      std::span<const conversation::Message> messages, conversation::NuvexMode mode) override;

  // Replaces the read-only set with the tools annotated `readOnlyHint: true`,
  // then files the tools annotated `readOnlyHint: false` as ask-before for
  // smart approve (a failure to store that is logged).
  void apply_tool_annotations(std::span<const mcp::Tool> tools) override;
  bool is_readonly_annotated_tool(std::string_view tool_name) const;

  // Files each request by the first "permission" result about it (none:
  // needs approval), then lets the other inspectors' results tighten that.
  tool_inspection::PermissionCheckResult process_inspection_results(
      std::span<const conversation::ToolRequest> requests,
      std::span<const tool_inspection::InspectionResult> results) override;

 private:
  std::shared_ptr<config::PermissionManager> permission_manager_;
  std::shared_ptr<providers::ProviderSlot> provider_;
  std::shared_ptr<session::SessionManager> session_manager_;

  mutable std::shared_mutex readonly_mutex_;
  std::set<std::string, std::less<>> readonly_tools_;
};

}  // namespace nuvex::permission
