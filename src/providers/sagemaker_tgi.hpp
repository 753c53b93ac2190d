#pragma once

// Text Generation Inference endpoints on Amazon SageMaker. Listed, but the
// provider itself is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct SageMakerTgiProvider : PendingKind<SageMakerTgiProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
