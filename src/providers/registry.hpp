#pragma once

// The table of provider kinds the agent can create, keyed by provider name:
// the kinds declared in code, and the declarative providers built in or
// written by the user. An entry couples what a kind advertises with a
// constructor that builds a new provider for a session; the registry caches
// no provider.

#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/declarative/declarative_registration.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/model_setup.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

using declarative::ProviderType;
using ProviderHandle = std::shared_ptr<provider_types::Provider>;
using ExtensionList = std::vector<config::ExtensionConfig>;

// "Preferred", "Builtin", "Declarative" or "Custom".
std::string_view to_string(ProviderType type);

// Shared between the registry and every copy of an entry, and called from
// any thread; they keep no state of their own.
using ProviderConstructorFn = std::function<base::Result<ProviderHandle>(
    ExtensionList extensions, std::optional<std::filesystem::path> working_dir,
    std::optional<provider_types::TlsConfig> tls_config, bool use_default_model)>;
using ProviderConstructor = std::shared_ptr<const ProviderConstructorFn>;
using ProviderCleanup = std::shared_ptr<const std::function<base::Result<void>()>>;

// A provider kind declared in code. Kinds that run in a working directory
// or can ask for their agent's own default model add
// `from_env_with_working_dir` / `from_env_with_default_model`; without them
// every creation ends in `from_env`.
template <class P>
concept ProviderDef = requires(ExtensionList extensions, std::optional<provider_types::TlsConfig> tls) {
  { P::metadata() } -> std::same_as<provider_types::ProviderMetadata>;
  { P::from_env(std::move(extensions), std::move(tls)) } -> std::same_as<base::Result<ProviderHandle>>;
};

struct ProviderEntry {
  provider_types::ProviderMetadata metadata;
  ProviderType provider_type = ProviderType::Builtin;
  ProviderConstructor constructor;
  // The registry's settings as they were when the entry was registered.
  std::optional<provider_types::TlsConfig> tls_config;
  inventory_identity::IdentityResolver inventory_identity_resolver;
  inventory_identity::ConfiguredTest inventory_configured_resolver;
  bool supports_inventory_refresh = false;
  // Forces the tool shim on for every model configuration of this provider.
  bool toolshim = false;
  ProviderCleanup cleanup;  // null: nothing is kept outside the process

  // Each creation first applies the desktop-only policy to the entry's name;
  // a refused creation never reaches the constructor.
  base::Result<ProviderHandle> create(ExtensionList extensions) const;
  base::Result<ProviderHandle> create_with_working_dir(ExtensionList extensions,
                                                       std::filesystem::path working_dir) const;
  base::Result<ProviderHandle> create_with_default_model(ExtensionList extensions) const;

  base::Result<inventory_identity::InventoryIdentityInput> inventory_identity() const;
  bool inventory_configured() const;

  // The configuration completed from the settings and the model catalog, the
  // tool shim switched on when the entry asks for it.
  base::Result<provider_types::ModelConfig> normalize_model_config(provider_types::ModelConfig config) const;
};

// Not synchronised: the process-wide instance sits behind a read/write lock.
class ProviderRegistry final : public declarative::DeclarativeProviderRegistrar {
 public:
  explicit ProviderRegistry(std::optional<provider_types::TlsConfig> tls_config = std::nullopt)
      : tls_config_(std::move(tls_config)) {}

  template <class F>
  ProviderRegistry with_providers(F&& fill) && {
    std::forward<F>(fill)(*this);
    return std::move(*this);
  }

  // Registration never calls into the kind beyond its metadata.
  template <ProviderDef P>
  void register_with_inventory(bool preferred, std::optional<inventory_identity::InventoryRegistration> registration) {
    auto metadata = P::metadata();
    auto resolvers = inventory_identity::InventoryResolvers::for_metadata(metadata, std::move(registration));
    ProviderEntry entry{
        .metadata = std::move(metadata),
        .provider_type = preferred ? ProviderType::Preferred : ProviderType::Builtin,
        .constructor = constructor_for<P>(),
        .tls_config = tls_config_,
        .inventory_identity_resolver = std::move(resolvers.identity),
        .inventory_configured_resolver = std::move(resolvers.configured),
        .supports_inventory_refresh = resolvers.supports_refresh,
        .toolshim = false,
        .cleanup = nullptr,
    };
    insert(std::move(entry));
  }

  // Keeps the text; the entry is built when it is first looked up or listed,
  // and a text that does not parse then leaves the name unknown, with a
  // warning. The registry's secret settings come from the entry's index
  // without a parse.
  base::Result<void> register_fixed_definition(const declarative::FixedProviderEntry& entry,
                                               declarative::HuggingFaceTokenCheck has_configured_token) override;
  void register_with_name_impl(declarative::EngineDefinition engine,
                               const declarative::DeclarativeProviderConfig& definition, ProviderType type,
                               bool dynamic_models, declarative::ResolveDeclarativeConfig resolve) override;
  void register_with_name_and_inventory_configured(declarative::EngineDefinition engine,
                                                   const declarative::DeclarativeProviderConfig& definition,
                                                   ProviderType type, bool dynamic_models,
                                                   declarative::ResolveDeclarativeConfig resolve,
                                                   std::function<bool()> inventory_configured) override;

  // A name without an entry is ignored.
  void set_cleanup(std::string_view name, ProviderCleanup cleanup);

  // One pair per entry the desktop-only policy admits, in no particular order.
  std::vector<std::pair<provider_types::ProviderMetadata, ProviderType>> all_metadata_with_types() const;
  // The same entries' names and display names only, for lists that show no
  // more (the metadata holds every known model).
  std::vector<std::pair<std::string, std::string>> provider_names() const;

  // The names of the settings that any entry, admitted by the desktop-only
  // policy or not, marks secret; sorted, without repeats.
  std::vector<std::string> secret_config_key_names() const;

  // Exact, case-sensitive look-up. Safe from several threads at once, like
  // the other const operations: building a deferred entry happens once.
  const ProviderEntry* find(std::string_view name) const;
  std::size_t size() const { return providers_.size(); }
  const std::optional<provider_types::TlsConfig>& tls_config() const { return tls_config_; }

  // Replaces an entry of the same name.
  void insert(ProviderEntry entry);

 private:
  template <ProviderDef P>
  static ProviderConstructor constructor_for() {
    return std::make_shared<const ProviderConstructorFn>(
        [](ExtensionList extensions, std::optional<std::filesystem::path> working_dir,
           std::optional<provider_types::TlsConfig> tls, bool use_default_model) -> base::Result<ProviderHandle> {
          if (use_default_model) {
            if constexpr (requires { P::from_env_with_default_model(std::move(extensions), std::move(tls)); })
              return P::from_env_with_default_model(std::move(extensions), std::move(tls));
            return P::from_env(std::move(extensions), std::move(tls));
          }
          if constexpr (requires {
                          P::from_env_with_working_dir(std::move(extensions), std::filesystem::path(),
                                                       std::move(tls));
                        }) {
            if (working_dir)
              return P::from_env_with_working_dir(std::move(extensions), std::move(*working_dir), std::move(tls));
          }
          return P::from_env(std::move(extensions), std::move(tls));
        });
  }

  void register_declarative(declarative::EngineDefinition engine,
                            const declarative::DeclarativeProviderConfig& definition, ProviderType type,
                            bool dynamic_models, declarative::ResolveDeclarativeConfig resolve,
                            inventory_identity::ConfiguredTest configured);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A built-in definition whose entry is built on first use; shared by the
  // copies of the registry, so it is built once for all of them.
  struct DeferredEntry;
  using Slot = std::variant<ProviderEntry, std::shared_ptr<DeferredEntry>>;
  // Null when a deferred definition does not parse.
  static const ProviderEntry* entry_of(const Slot& slot);
  std::unordered_map<std::string, Slot, NameHash, std::equal_to<>> providers_;
  std::optional<provider_types::TlsConfig> tls_config_;
};

}  // namespace nuvex::providers
