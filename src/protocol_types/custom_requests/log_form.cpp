#include "protocol_types/custom_requests/log_form.hpp"

#include <array>
#include <string>

#include "base/ascii.hpp"

namespace nuvex::protocol_types {

bool is_credential_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kParts = {"authorization", "cookie", "key", "token", "secret"};
  const std::string lower = base::ascii_lower(name);
  for (std::string_view part : kParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

void mask_credential_members(base::Json& object) {
  if (!object.is_object()) return;
  for (auto& [name, value] : object.items()) {
    if (is_credential_name(name) && !value.is_null()) value = kMaskedValue;
  }
}

namespace {

// ACP writes environment variables and headers as lists of name/value pairs.
void mask_pairs(base::Json* pairs, bool every_value) {
  if (!pairs || !pairs->is_array()) return;
  for (auto& pair : *pairs) {
    if (!pair.is_object()) continue;
    auto value = pair.find("value");
    if (value == pair.end()) continue;
    auto name = pair.find("name");
    const bool credential =
        name != pair.end() && name->is_string() && is_credential_name(name->get_ref<const std::string&>());
    if (every_value || credential) *value = kMaskedValue;
  }
}

}  // namespace

void mask_mcp_server(base::Json& server) {
  if (!server.is_object()) return;
  mask_pairs(base::find_member(server, "env"), true);
  mask_pairs(base::find_member(server, "headers"), false);
}

}  // namespace nuvex::protocol_types
