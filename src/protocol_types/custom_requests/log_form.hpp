#pragma once

// Log forms of records that carry credentials: the record's JSON with "***"
// in place of every secret, so that request logs never hold one in clear.

#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::protocol_types {

inline constexpr std::string_view kMaskedValue = "***";

// Authorization, Cookie and any name containing key, token or secret, in any
// case.
bool is_credential_name(std::string_view name);

// Masks the string values of an object's members whose names are
// credential-like (a header map, a settings map).
void mask_credential_members(base::Json& object);

// Masks the values of an ACP MCP server description: every environment
// value, and the credential-like headers.
void mask_mcp_server(base::Json& server);

// The log form of any record: its own `to_log_json` where it carries a
// credential, else its plain JSON.
template <class T>
base::Json log_json(const T& record) {
  if constexpr (requires { to_log_json(record); }) {
    return to_log_json(record);
  } else {
    return base::to_json_value(record);
  }
}

}  // namespace nuvex::protocol_types
