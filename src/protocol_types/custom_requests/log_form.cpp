#include "protocol_types/custom_requests/log_form.hpp"

#include "acp_sdk/types/log_form.hpp"

namespace nuvex::protocol_types {

void mask_credential_members(base::Json& object) {
  if (!object.is_object()) return;
  for (auto& [name, value] : object.items()) {
    if (acp_sdk::is_credential_name(name) && !value.is_null()) value = kMaskedValue;
  }
}

}  // namespace nuvex::protocol_types
