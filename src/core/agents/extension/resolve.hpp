#pragma once

#include "core/agents/extension/extension_error.hpp"
#include "store/config/extension_resolve.hpp"

namespace nuvex::agents::extension {

// See config::resolve_extension.
inline ExtensionResult<config::ExtensionConfig> resolve(const config::ExtensionConfig& config,
                                                        const config::Config& store) {
  return config::resolve_extension(config, store);
}

}  // namespace nuvex::agents::extension
