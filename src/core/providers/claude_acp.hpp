#pragma once

// Claude Code, driven over the Agent Client Protocol through the
// claude-agent-acp adapter. Listed, but the external-agent provider is not
// part of this build.

#include "core/providers/external_agent_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct ClaudeAcpProvider : PendingExternalAgent<ClaudeAcpProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
