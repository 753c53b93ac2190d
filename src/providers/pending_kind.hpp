#pragma once

// The creation side of a provider kind whose provider is not part of this
// build: the kind is listed with its metadata, and every creation reports it
// as not available.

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
struct PendingKind {
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>) {
    return not_available();
  }

 protected:
  static base::Result<std::shared_ptr<provider_types::Provider>> not_available() {
    const auto metadata = Kind::metadata();
    return provider_not_available(metadata.display_name, metadata.name);
  }
};

}  // namespace nuvex::providers
