#pragma once

// Between the extension configurations of the settings and the extension
// records the custom methods carry. Environment values never go out: an
// outgoing record names the variables only. Incoming values either become
// secrets to store (adding to the configuration) or are refused (a
// session's list). Values of credential-like headers go out masked.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/result_ext.hpp"
#include "base/json.hpp"
#include "protocol_types/custom_requests/config.hpp"
#include "protocol_types/custom_requests/session.hpp"
#include "store/config/extension_config.hpp"
#include "store/config/section_entries.hpp"

namespace nuvex::acp::extensions {

// A configuration made from a record, with the secrets (name, value) the
// record carried, in order.
struct ConfigExtensionConversion {
  config::ExtensionConfig config;
  std::vector<std::pair<std::string, base::Json>> secrets;
};

// Authorization, Proxy-Authorization, Cookie, and any name holding "key",
// "token", "secret" or "auth", in any letter case.
bool is_credential_header(std::string_view name);

// The stored `extensions` section as a client may see it in a whole-settings
// read: inline environment values and credential-like header values of every
// entry masked with `mask_secret`, everything else as stored.
base::Json masked_extensions_section(base::Json section);

// ---- configuration to wire ----

std::optional<std::vector<std::string>> available_tools_to_wire(const std::vector<std::string>& tools);
protocol_types::NuvexExtension config_to_nuvex_extension(const config::ExtensionConfig& config);
protocol_types::NuvexExtensionEntry config_entry_to_nuvex_entry(const config::ExtensionEntry& entry);
// Internal error "Duplicate session extension key '<key>'" when two share a key.
AcpResult<std::vector<protocol_types::SessionExtensionEntry>> session_configs_to_entries(
    const std::vector<config::ExtensionConfig>& configs);

// ---- wire to configuration ----

AcpResult<ConfigExtensionConversion> nuvex_extension_to_config(const protocol_types::NuvexExtension& extension);
// Refuses records that carry environment values.
AcpResult<config::ExtensionConfig> nuvex_extension_to_config_without_secrets(
    const protocol_types::NuvexExtension& extension);
// Element by element; the first refusal is the answer.
AcpResult<std::vector<config::ExtensionConfig>> nuvex_extensions_to_configs(
    const std::vector<protocol_types::NuvexExtension>& extensions);

// A record sent back with the masked form of a stored header value means
// "keep it": those headers take the stored value again.
void keep_masked_headers(config::ExtensionConfig& incoming, const config::ExtensionConfig& stored);

}  // namespace nuvex::acp::extensions
