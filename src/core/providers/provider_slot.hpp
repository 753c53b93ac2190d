#pragma once

#include <memory>
#include <mutex>
#include <string>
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

  // Null clears the slot. `model_name`: the model the provider was set up
  // for, as its session stores it; empty when the caller does not say.
  void set(std::shared_ptr<provider_types::Provider> provider, std::string model_name = {}) {
    std::lock_guard lock(mu_);
    provider_ = std::move(provider);
    model_name_ = std::move(model_name);
  }

  // The model named with the current provider; empty when none was.
  std::string model_name() const {
    std::lock_guard lock(mu_);
    return model_name_;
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
  std::string model_name_;
};

}  // namespace nuvex::providers
