#pragma once

// The Amp coding agent, driven over the Agent Client Protocol through amp-acp.
// Listed, but the external-agent provider is not part of this build.

#include "core/providers/external_agent_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct AmpAcpProvider : PendingExternalAgent<AmpAcpProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
