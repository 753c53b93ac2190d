#pragma once

// The creation side shared by the external-agent kinds: plain creation runs
// the agent for the process's current directory. Each kind defines
// `from_env_with_working_dir` (beside the external-agent provider, which it
// starts).

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "store/config/extension_config.hpp"
#include "providers/utils.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

template <class Kind>
struct ExternalAgentKind {
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls) {
    return Kind::from_env_with_working_dir(std::move(extensions), current_working_dir(), std::move(tls));
  }
};

}  // namespace nuvex::providers
