#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "provider_types/provider.hpp"

namespace nuvex::providers {

// An agent's provider, which may be set or replaced while the agent lives.
// Shared by the agent, its extension manager and the inspectors that consult
// the model; the slot's own lock guards the provider.
class ProviderSlot {
 public:
  // The current provider, null when none is set.
  std::shared_ptr<provider_types::Provider> get() const {
    std::lock_guard lock(mu_);
    return provider_;
  }

  // Null clears the slot.
  void set(std::shared_ptr<provider_types::Provider> provider) {
    std::lock_guard lock(mu_);
    provider_ = std::move(provider);
  }

  // Runs `f` with the current provider (null when none) while the slot stays
  // locked, for a caller that must not see the provider replaced until it
  // is done; a `set` meanwhile waits.
  template <class F>
  std::invoke_result_t<F, provider_types::Provider*> with_locked(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(provider_.get());
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<provider_types::Provider> provider_;
};

}  // namespace nuvex::providers
