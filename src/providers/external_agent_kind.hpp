#pragma once

// The creation side shared by the external-agent kinds while their provider
// is not part of this build: every creation, with or without a working
// directory, reports the kind as not available. (Once built, plain creation
// runs the agent in the process's current directory.)

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "store/config/extension_config.hpp"
#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

template <class Kind>
struct PendingExternalAgent : PendingKind<Kind> {
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env_with_working_dir(
      std::vector<config::ExtensionConfig>, std::filesystem::path, std::optional<provider_types::TlsConfig>) {
    return PendingKind<Kind>::not_available();
  }
};

// Kinds whose agent can also be asked for its own current model.
template <class Kind>
struct PendingExternalAgentWithDefaultModel : PendingExternalAgent<Kind> {
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env_with_default_model(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>) {
    return PendingKind<Kind>::not_available();
  }
};

}  // namespace nuvex::providers
