#pragma once

#include <memory>
#include <mutex>

#include "provider_types/provider.hpp"

namespace nuvex::providers {

// An agent's provider, which may be set or replaced while the agent lives.
// Shared by the agent, its extension manager and the inspectors that consult
// the model; `mu` guards `provider`.
struct ProviderSlot {
  std::mutex mu;
  std::shared_ptr<provider_types::Provider> provider;

  // The current provider, read under the lock.
  std::shared_ptr<provider_types::Provider> get() {
    std::lock_guard lock(mu);
    return provider;
  }
};

}  // namespace nuvex::providers
