#pragma once

// Log forms of records that carry credentials: the record's JSON with "***"
// in place of every secret, so that request logs never hold one in clear.

#include <string_view>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::protocol_types {

inline constexpr std::string_view kMaskedValue = "***";

// Masks the string values of an object's members whose names are
// credential-like (`acp_sdk::is_credential_name`: a header map, a settings
// map).
void mask_credential_members(base::Json& object);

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
