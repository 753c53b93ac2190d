#pragma once

// "session/request_permission": the agent asks the user whether a tool call
// may go ahead.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp_sdk/types/tool_call.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

// "allow_once", "allow_always", "reject_once", "reject_always".
enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

struct PermissionOption {
  std::string option_id;  // "optionId"
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const PermissionOption&) const = default;
};

struct RequestPermissionRequest {
  std::string session_id;    // "sessionId"
  ToolCallUpdate tool_call;  // "toolCall"
  std::vector<PermissionOption> options;
  std::optional<Json> meta;
  bool operator==(const RequestPermissionRequest&) const = default;
};

// "outcome": "cancelled": the turn was cancelled before the user chose.
struct PermissionCancelled {
  bool operator==(const PermissionCancelled&) const = default;
};

// "outcome": "selected"
struct SelectedPermissionOutcome {
  std::string option_id;  // "optionId"
  std::optional<Json> meta;
  bool operator==(const SelectedPermissionOutcome&) const = default;
};

using RequestPermissionOutcome = std::variant<PermissionCancelled, SelectedPermissionOutcome>;

struct RequestPermissionResponse {
  RequestPermissionOutcome outcome;
  std::optional<Json> meta;
  bool operator==(const RequestPermissionResponse&) const = default;
};

Json to_json(PermissionOptionKind v);
Result<PermissionOptionKind> from_json(Json& v, Tag<PermissionOptionKind>);
Json to_json(const PermissionOption& v);
Result<PermissionOption> from_json(Json& v, Tag<PermissionOption>);
Json to_json(const RequestPermissionRequest& v);
Result<RequestPermissionRequest> from_json(Json& v, Tag<RequestPermissionRequest>);
Json to_json(const PermissionCancelled& v);
Result<PermissionCancelled> from_json(Json& v, Tag<PermissionCancelled>);
Json to_json(const SelectedPermissionOutcome& v);
Result<SelectedPermissionOutcome> from_json(Json& v, Tag<SelectedPermissionOutcome>);
Json to_json(const RequestPermissionOutcome& v);
Result<RequestPermissionOutcome> from_json(Json& v, Tag<RequestPermissionOutcome>);
Json to_json(const RequestPermissionResponse& v);
Result<RequestPermissionResponse> from_json(Json& v, Tag<RequestPermissionResponse>);

}  // namespace nuvex::acp_sdk
