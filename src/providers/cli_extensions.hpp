#pragma once

// Extensions resolved for a local agent program's own MCP configuration:
// the values named by `env_keys` looked up (process environment, then
// secrets) and substituted. That lookup lives with the extension manager
// above the providers, so the agent installs it here before it makes
// providers; a provider given extensions before then fails to be made
// rather than handing its program servers without their settings.

#include <functional>

#include "base/error.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

using ExtensionResolver = std::function<base::Result<config::ExtensionConfig>(const config::ExtensionConfig&)>;
void install_extension_resolver(ExtensionResolver resolver);

base::Result<config::ExtensionConfig> resolve_extension(const config::ExtensionConfig& extension);

}  // namespace nuvex::providers
