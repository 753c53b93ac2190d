#pragma once

// The inspectors every tool request of a model response goes through before
// it may run, and how their verdicts file the requests as approved, needing
// the user's approval or denied.
//
// Threading: an inspector is shared by every turn of the process and may be
// called from several threads at once; each carries its own locking. The
// manager is filled once while its agent is built and only read afterwards,
// so its operations take no lock. Within one `inspect_tools` call the
// inspectors run one after the other on the caller's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::tool_inspection {

// The verdict on one request: no objection, must not run, or may run only
// after the user approves it (with an optional text for the prompt).
struct Allow {
  bool operator==(const Allow&) const = default;
};
struct Block {
  bool operator==(const Block&) const = default;
};
struct Alert {
  std::optional<std::string> message;
  bool operator==(const Alert&) const = default;
};
using InspectionAction = std::variant<Allow, Block, Alert>;

// "ALLOW", "BLOCK", "ALERT".
std::string_view log_word(const InspectionAction& action);

struct InspectionResult {
  std::string tool_request_id;
  InspectionAction action;
  std::string reason;
  float confidence = 1.0F;
  std::string inspector_name;
  std::optional<std::string> finding_id;
  bool operator==(const InspectionResult&) const = default;
};

// The filing of one batch of requests; each list holds owned copies.
struct PermissionCheckResult {
  std::vector<conversation::ToolRequest> approved;
  std::vector<conversation::ToolRequest> needs_approval;
  std::vector<conversation::ToolRequest> denied;
  bool operator==(const PermissionCheckResult&) const = default;
};

class ToolInspector {
 public:
  virtual ~ToolInspector() = default;
  // Fixed for the inspector's life: "security", "egress", "adversary",
  // "permission" or "repetition". "permission" is reserved for the
  // permission inspector.
  virtual std::string_view name() const = 0;
  virtual base::Result<std::vector<InspectionResult>> inspect(std::string_view session_id,
                                                              std::span<const conversation::ToolRequest> requests,
                                                              std::span<const conversation::Message> messages,
                                                              conversation::NuvexMode mode) = 0;
  virtual bool is_enabled() const { return true; }
};

// What the manager needs of the permission inspector, which lives in a
// module above this one. The manager recognises the permission inspector by
// its name and by implementing this interface.
class PermissionFiling {
 public:
  virtual ~PermissionFiling() = default;
  virtual void apply_tool_annotations(std::span<const mcp::Tool> tools) = 0;
  virtual PermissionCheckResult process_inspection_results(std::span<const conversation::ToolRequest> requests,
                                                           std::span<const InspectionResult> results) = 0;
};

class ToolInspectionManager {
 public:
  void add_inspector(std::unique_ptr<ToolInspector> inspector);

  // Every enabled inspector's results, grouped by inspector in registration
  // order. An inspector that fails is logged and contributes nothing; the
  // call itself never fails.
  std::vector<InspectionResult> inspect_tools(std::string_view session_id,
                                              std::span<const conversation::ToolRequest> requests,
                                              std::span<const conversation::Message> messages,
                                              conversation::NuvexMode mode) const;

  // Hands the tools offered this turn to the permission inspector.
  void apply_tool_annotations(std::span<const mcp::Tool> tools) const;

  // The permission inspector's filing of `requests`, tightened by the other
  // inspectors' verdicts; none when no permission inspector is installed.
  std::optional<PermissionCheckResult> process_inspection_results_with_permission_inspector(
      std::span<const conversation::ToolRequest> requests, std::span<const InspectionResult> results) const;

  std::span<const std::unique_ptr<ToolInspector>> inspectors() const { return inspectors_; }

  // The first inspector named "permission" when it implements
  // PermissionFiling; null otherwise (no later one is looked at).
  PermissionFiling* permission_inspector() const;

 private:
  std::vector<std::unique_ptr<ToolInspector>> inspectors_;
};

// The developer extension's shell tool, under its bare name ("shell") or
// prefixed by the extension that serves it ("developer__shell").
bool is_shell_tool(std::string_view tool_name);

// Lets every verdict tighten `check`: a block moves the request to `denied`,
// an alert to `needs_approval`; an allow changes nothing.
PermissionCheckResult apply_inspection_results_to_permissions(PermissionCheckResult check,
                                                              std::span<const InspectionResult> results);

}  // namespace nuvex::tool_inspection
