#pragma once

// "authenticate" and "logout".

#include <optional>
#include <string>

#include "acp_sdk/types/empty.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

using base::Json;
using base::Result;
using base::Tag;

struct AuthenticateRequest {
  std::string method_id;     // "methodId"
  std::optional<Json> meta;  // "_meta"
  bool operator==(const AuthenticateRequest&) const = default;
};

using AuthenticateResponse = Empty;
using LogoutRequest = Empty;
using LogoutResponse = Empty;

Json to_json(const AuthenticateRequest& v);
Result<AuthenticateRequest> from_json(Json& v, Tag<AuthenticateRequest>);

}  // namespace nuvex::acp_sdk
