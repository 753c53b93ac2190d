#pragma once

// The approval mode of a session and the answer to one tool permission
// request. Their text is their only external form.

#include <optional>
#include <string_view>

#include "base/record.hpp"

namespace nuvex::conversation {

using base::Json;
using base::Result;
using base::Tag;

enum class NuvexMode { Auto, Approve, SmartApprove, Chat };
enum class Permission { AlwaysAllow, AllowOnce, Cancel, DenyOnce, AlwaysDeny };

std::string_view to_string(NuvexMode);
std::string_view to_string(Permission);
// The answer's name as security audit records and session exports give it
// ("AlwaysAllow", "DenyOnce" ...).
std::string_view variant_name(Permission);
// Exact, case-sensitive match of the text; "unknown variant" error otherwise.
Result<NuvexMode> parse_nuvex_mode(std::string_view text);
Result<Permission> parse_permission(std::string_view text);

// The JSON reader also takes {"<text>": null}.
Json to_json(NuvexMode);
Json to_json(Permission);
Result<NuvexMode> from_json(Json&, Tag<NuvexMode>);
Result<Permission> from_json(Json&, Tag<Permission>);

// Who a permission answer is for. Tool confirmations use `Tool`.
enum class PrincipalType { Extension, Tool };

// The user's answer to one tool permission request.
struct PermissionConfirmation {
  PrincipalType principal_type = PrincipalType::Tool;
  Permission permission = Permission::Cancel;
  bool operator==(const PermissionConfirmation&) const = default;
};

}  // namespace nuvex::conversation
