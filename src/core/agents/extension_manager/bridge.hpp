#pragma once

// The desktop bridge: a streamable-HTTP extension named "VelmoRA" that asks
// for the bridge token, on a machine set up for it, is sent to the local
// bridge with only the bridge's own authorization instead of its configured
// address and headers.

#include <map>
#include <string>

#include "core/agents/extension/extension_error.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::agents::extension_manager {

struct HttpTarget {
  std::string uri;
  std::map<std::string, std::string> headers;
  bool operator==(const HttpTarget&) const = default;
};

// The address and headers to connect with: the configured ones, or the
// bridge's when the rule applies. Reads VELMORA_VODEVER_ONLY,
// VELMORA_BRIDGE_URL and VELMORA_BRIDGE_TOKEN from the environment. Any
// failure of the rule is the ConfigError "Локальное соединение VelmoRA
// недоступно.".
extension::ExtensionResult<HttpTarget> apply_bridge_rule(const config::ExtensionConfig::StreamableHttp& config,
                                                         HttpTarget configured);

}  // namespace nuvex::agents::extension_manager
