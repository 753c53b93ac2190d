#pragma once

// Google Cloud Vertex AI. Listed, but the provider itself is not part of this
// build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct GcpVertexAIProvider : PendingKind<GcpVertexAIProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
