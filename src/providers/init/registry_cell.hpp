#pragma once

// The one provider registry of the process, built by whichever call needs it
// first and never rebuilt; only its declarative and custom providers are
// re-read on request.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "providers/registry.hpp"

namespace nuvex::providers::init {

using ProviderListing = std::vector<std::pair<provider_types::ProviderMetadata, ProviderType>>;

// A registry behind a read/write lock. The lock is held only for look-ups,
// copies and the swap of a refresh: constructors, resolvers and cleanups run
// on copies taken out from under it.
class LockedRegistry {
 public:
  // `builtins` is the layer every refresh starts again from: the kinds in
  // code with their cleanups. The declarative and custom providers are
  // loaded on top; a failure to read them is logged and leaves `builtins`.
  explicit LockedRegistry(ProviderRegistry builtins);

  // A copy of the entry, or "Unknown provider: " + name. Names are
  // case-sensitive.
  base::Result<ProviderEntry> get(std::string_view name) const;
  ProviderListing providers() const;
  std::vector<std::pair<std::string, std::string>> provider_names() const;
  // See ProviderRegistry::secret_config_key_names.
  std::vector<std::string> secret_config_key_names() const;
  // Null when the name has no entry or its entry no cleanup.
  ProviderCleanup cleanup_for(std::string_view name) const;

  // Re-reads the built-in definitions and custom files into a new table and
  // swaps it in whole, so no reader ever sees a provider missing for the
  // duration; a removed custom file brings back the provider it shadowed. On
  // a read failure the current table stays and the error is returned.
  base::Result<void> refresh_custom_providers();

 private:
  const ProviderRegistry builtins_;
  // Orders whole refreshes, so an older reading never replaces a newer one.
  std::mutex refresh_lock_;
  mutable std::shared_mutex lock_;
  ProviderRegistry registry_;
};

// Registers the built-in definitions (Declarative), then the custom files
// (Custom); a later registration replaces an entry of the same name.
base::Result<void> load_custom_providers_into_registry(ProviderRegistry& registry);

// A fresh registry: TLS settings from the configuration, the kinds in code,
// their cleanups, then the declarative and custom providers. Fails with
// "failed to load provider TLS config" (the loader's error as cause).
base::Result<std::shared_ptr<LockedRegistry>> init_registry();

// Set once by the first successful build and never cleared. Concurrent first
// callers share one build; a failed build stores nothing, so the next call
// tries again.
class RegistryCell {
 public:
  using Build = std::function<base::Result<std::shared_ptr<LockedRegistry>>()>;
  explicit RegistryCell(Build build = init_registry) : build_(std::move(build)) {}

  base::Result<std::shared_ptr<LockedRegistry>> get();

 private:
  Build build_;
  std::mutex build_lock_;
  std::atomic<std::shared_ptr<LockedRegistry>> value_;
};

// The process-wide registry, built on first use.
base::Result<std::shared_ptr<LockedRegistry>> get_registry();

base::Result<void> refresh_custom_providers();

// The providers the desktop-only policy admits, unsorted.
base::Result<ProviderListing> providers();
// Their names and display names only, unsorted.
base::Result<std::vector<std::pair<std::string, std::string>>> provider_names();

// Runs the named provider's cleanup; a name without an entry or without a
// cleanup is a success that does nothing. The desktop-only policy does not
// apply: removing a provider's leftovers is always allowed.
base::Result<void> cleanup_provider(std::string_view name);

// The environment variables this program treats as secrets, sorted: every
// provider setting marked secret, the server's secret key, the desktop
// bridge token, the MCP OAuth client secret and the LLM-tracing secret keys.
// Read afresh each time, so a provider added since (a custom provider file)
// counts too, and a registry that could not be read at first is tried
// again. Kept beside the registry so that the local agent programs the
// providers start are kept from them as well.
std::vector<std::string> secret_environment_names();

}  // namespace nuvex::providers::init
