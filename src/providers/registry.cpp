#include "providers/registry.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "store/config/config.hpp"
#include "providers/anthropic.hpp"
#include "providers/declarative_identity.hpp"
#include "providers/huggingface.hpp"
#include "providers/distribution.hpp"
#include "provider_types/desktop_host.hpp"
#include "providers/ollama.hpp"
#include "providers/ollama_cloud.hpp"
#include "providers/openai_def.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

using config::Config;
using provider_types::ConfigKey;
using provider_types::ModelConfig;
using provider_types::ProviderMetadata;

base::Result<ProviderHandle> create_from(const ProviderEntry& entry, ExtensionList extensions,
                                         std::optional<std::filesystem::path> working_dir, bool use_default_model) {
  NUVEX_TRY(ensure_distribution_provider(entry.metadata.name));
  return (*entry.constructor)(std::move(extensions), std::move(working_dir), entry.tls_config, use_default_model);
}

// Built-in definitions declare their own keys; a custom file on an engine
// keeps the engine's keys but brings its own credential.
std::vector<ConfigKey> declarative_config_keys(const declarative::DeclarativeProviderConfig& definition, ProviderType type,
                                               const ProviderMetadata& engine) {
  std::vector<ConfigKey> keys;
  if (type == ProviderType::Declarative) {
    if (!definition.api_key_env.empty())
      keys.emplace_back(definition.api_key_env, definition.requires_auth, true, std::nullopt, true);
  } else {
    keys = engine.config_keys;
    auto secret = std::ranges::find_if(keys, &ConfigKey::secret);
    if (secret != keys.end()) {
      if (definition.requires_auth && !definition.auth) {
        if (!definition.api_key_env.empty()) *secret = ConfigKey(definition.api_key_env, false, true, std::nullopt, true);
      } else {
        keys.erase(secret);
      }
    }
  }
  for (const auto& var : definition.env_vars.value_or(std::vector<declarative::EnvVarConfig>{}))
    keys.emplace_back(var.name, var.required, var.secret, var.default_value, var.primary.value_or(var.required));
  return keys;
}

ProviderMetadata declarative_metadata(const declarative::DeclarativeProviderConfig& definition, ProviderType type,
                                      const ProviderMetadata& engine) {
  std::vector<provider_types::ModelInfo> models = definition.models;
  for (auto& model : models) {
    model.resolved_model.reset();
    if (!model.supports_cache_control) model.supports_cache_control = false;
  }
  auto metadata = ProviderMetadata::with_models(
      definition.name, definition.display_name,
      definition.description.value_or(fmt::format("Custom {} provider", definition.display_name)),
      definition.models.empty() ? std::string() : definition.models.front().name, std::move(models),
      definition.model_doc_link.value_or(engine.model_doc_link), declarative_config_keys(definition, type, engine));
  metadata.setup_steps = definition.setup_steps;
  metadata.setup = definition.setup;
  return metadata;
}

// A declarative provider borrows an engine: the kind whose metadata fills in
// what the definition leaves out and whose constructor builds it.
ProviderMetadata declarative_engine_metadata(declarative::EngineDefinition engine) {
  switch (engine) {
    case declarative::EngineDefinition::OpenAi: return OpenAiProviderDef::metadata();
    case declarative::EngineDefinition::Anthropic: return AnthropicProviderDef::metadata();
    case declarative::EngineDefinition::Ollama: return OllamaProviderDef::metadata();
    case declarative::EngineDefinition::OllamaCloud: return OllamaCloudProvider::metadata();
    case declarative::EngineDefinition::HuggingFace: return HuggingFaceProvider::metadata();
  }
  return OpenAiProviderDef::metadata();
}

}  // namespace


namespace {

base::Result<ProviderHandle> build_declarative_provider(declarative::EngineDefinition engine,
                                                        declarative::DeclarativeProviderConfig resolved,
                                                        std::optional<provider_types::TlsConfig> tls) {
  if (engine == declarative::EngineDefinition::OpenAi) {
    auto provider = NUVEX_TRY(from_custom_config(std::move(resolved), std::move(tls)));
    return ProviderHandle(std::move(provider));
  }
  if (engine == declarative::EngineDefinition::Anthropic) {
    auto provider = NUVEX_TRY(AnthropicProviderDef::from_custom_config(std::move(resolved), std::move(tls)));
    return ProviderHandle(std::move(provider));
  }
  if (engine == declarative::EngineDefinition::Ollama) {
    auto provider = NUVEX_TRY(OllamaProviderDef::from_custom_config(std::move(resolved), std::move(tls)));
    return ProviderHandle(std::move(provider));
  }
  if (engine == declarative::EngineDefinition::OllamaCloud) {
    auto provider = NUVEX_TRY(OllamaCloudProvider::from_custom_config(std::move(resolved), std::move(tls)));
    return ProviderHandle(std::move(provider));
  }
  auto provider = NUVEX_TRY(HuggingFaceProvider::from_custom_config(std::move(resolved), std::move(tls)));
  return ProviderHandle(std::move(provider));
}

}  // namespace

std::string_view to_string(ProviderType type) {
  switch (type) {
    case ProviderType::Preferred: return "Preferred";
    case ProviderType::Builtin: return "Builtin";
    case ProviderType::Declarative: return "Declarative";
    case ProviderType::Custom: return "Custom";
  }
  return "Builtin";
}

// ---- ProviderEntry ----

base::Result<ProviderHandle> ProviderEntry::create(ExtensionList extensions) const {
  return create_from(*this, std::move(extensions), std::nullopt, false);
}

base::Result<ProviderHandle> ProviderEntry::create_with_working_dir(ExtensionList extensions,
                                                                    std::filesystem::path working_dir) const {
  return create_from(*this, std::move(extensions), std::move(working_dir), false);
}

base::Result<ProviderHandle> ProviderEntry::create_with_default_model(ExtensionList extensions) const {
  return create_from(*this, std::move(extensions), std::nullopt, true);
}

base::Result<inventory_identity::InventoryIdentityInput> ProviderEntry::inventory_identity() const {
  return (*inventory_identity_resolver)();
}

bool ProviderEntry::inventory_configured() const { return (*inventory_configured_resolver)(); }

base::Result<ModelConfig> ProviderEntry::normalize_model_config(ModelConfig config) const {
  config.toolshim = config.toolshim || toolshim;
  return materialize_model_config(metadata.name, std::move(config));
}

// ---- ProviderRegistry ----

struct ProviderRegistry::DeferredEntry {
  std::string name;
  std::string json;
  std::vector<std::string> secret_keys;
  std::optional<provider_types::TlsConfig> tls_config;
  declarative::HuggingFaceTokenCheck has_configured_token;
  std::once_flag built;
  std::optional<ProviderEntry> entry;

  const ProviderEntry* get() {
    std::call_once(built, [this] { entry = build(); });
    return entry ? &*entry : nullptr;
  }

  // The entry that registering the parsed definition makes.
  std::optional<ProviderEntry> build() const {
    auto config = declarative::deserialize_provider_config(json);
    if (!config) {
      base::log::warn("Skipping built-in provider definition",
                      {{"provider", name}, {"error", config.error().message()}});
      return std::nullopt;
    }
    ProviderRegistry scratch(tls_config);
    declarative::register_declarative_provider(scratch, *config, ProviderType::Declarative, has_configured_token);
    auto it = scratch.providers_.find(name);
    if (it == scratch.providers_.end()) return std::nullopt;
    return std::get<ProviderEntry>(std::move(it->second));
  }
};

const ProviderEntry* ProviderRegistry::entry_of(const Slot& slot) {
  if (const auto* entry = std::get_if<ProviderEntry>(&slot)) return entry;
  return std::get<std::shared_ptr<DeferredEntry>>(slot)->get();
}

base::Result<void> ProviderRegistry::register_fixed_definition(
    const declarative::FixedProviderEntry& entry, declarative::HuggingFaceTokenCheck has_configured_token) {
  // Without a name read ahead there is no key to file it under.
  if (entry.name.empty())
    return DeclarativeProviderRegistrar::register_fixed_definition(entry, std::move(has_configured_token));
  auto deferred = std::make_shared<DeferredEntry>();
  deferred->name = std::string(entry.name);
  deferred->json = std::string(entry.json);
  for (std::string_view keys = entry.secret_keys; !keys.empty();) {
    const auto space = keys.find(' ');
    if (space != 0) deferred->secret_keys.emplace_back(keys.substr(0, space));
    keys = space == std::string_view::npos ? std::string_view() : keys.substr(space + 1);
  }
  deferred->tls_config = tls_config_;
  deferred->has_configured_token = std::move(has_configured_token);
  providers_.insert_or_assign(std::string(entry.name), Slot(std::move(deferred)));
  return {};
}

void ProviderRegistry::register_with_name_impl(declarative::EngineDefinition engine,
                                               const declarative::DeclarativeProviderConfig& definition, ProviderType type,
                                               bool dynamic_models, declarative::ResolveDeclarativeConfig resolve) {
  register_declarative(engine, definition, type, dynamic_models, std::move(resolve), nullptr);
}

void ProviderRegistry::register_with_name_and_inventory_configured(
    declarative::EngineDefinition engine, const declarative::DeclarativeProviderConfig& definition, ProviderType type,
    bool dynamic_models, declarative::ResolveDeclarativeConfig resolve, std::function<bool()> inventory_configured) {
  register_declarative(engine, definition, type, dynamic_models, std::move(resolve),
                       inventory_identity::make_configured_test(std::move(inventory_configured)));
}

void ProviderRegistry::register_declarative(declarative::EngineDefinition engine,
                                            const declarative::DeclarativeProviderConfig& definition, ProviderType type,
                                            bool dynamic_models, declarative::ResolveDeclarativeConfig resolve,
                                            inventory_identity::ConfiguredTest configured) {
  auto metadata = declarative_metadata(definition, type, declarative_engine_metadata(engine));
  if (!configured) {
    configured = inventory_identity::make_configured_test([keys = metadata.config_keys] {
      return inventory_identity::default_inventory_configured(keys, Config::global());
    });
  }
  // Resolving at each call lets a changed setting reach the next provider
  // without a refresh of the registry.
  auto shared_resolve = std::make_shared<const declarative::ResolveDeclarativeConfig>(std::move(resolve));
  auto constructor = std::make_shared<const ProviderConstructorFn>(
      [engine, shared_resolve](ExtensionList, std::optional<std::filesystem::path>,
                               std::optional<provider_types::TlsConfig> tls, bool) -> base::Result<ProviderHandle> {
        auto resolved = NUVEX_TRY((*shared_resolve)());
        return build_declarative_provider(engine, std::move(resolved), std::move(tls));
      });
  auto identity = inventory_identity::make_identity_resolver(
      [shared_resolve]() -> base::Result<inventory_identity::InventoryIdentityInput> {
        auto resolved = NUVEX_TRY((*shared_resolve)());
        return declarative_inventory_identity(resolved);
      });
  ProviderEntry entry{
      .metadata = std::move(metadata),
      .provider_type = type,
      .constructor = std::move(constructor),
      .tls_config = tls_config_,
      .inventory_identity_resolver = std::move(identity),
      .inventory_configured_resolver = std::move(configured),
      .supports_inventory_refresh = dynamic_models,
      .toolshim = definition.toolshim,
      .cleanup = nullptr,
  };
  insert(std::move(entry));
}

void ProviderRegistry::set_cleanup(std::string_view name, ProviderCleanup cleanup) {
  auto it = providers_.find(name);
  if (it == providers_.end()) return;
  if (auto* entry = std::get_if<ProviderEntry>(&it->second)) {
    entry->cleanup = std::move(cleanup);
  } else if (const auto* built = entry_of(it->second)) {
    // The deferred entry is shared with other copies of the registry.
    ProviderEntry own = *built;
    own.cleanup = std::move(cleanup);
    it->second = std::move(own);
  }
}

std::vector<std::pair<ProviderMetadata, ProviderType>> ProviderRegistry::all_metadata_with_types() const {
  std::vector<std::pair<ProviderMetadata, ProviderType>> out;
  // Keyed by the metadata's name, so a refused name is never built.
  for (const auto& [name, slot] : providers_) {
    if (!distribution_provider_allowed(name)) continue;
    if (const auto* entry = entry_of(slot)) out.emplace_back(entry->metadata, entry->provider_type);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ProviderRegistry::provider_names() const {
  std::vector<std::pair<std::string, std::string>> out;
  // The policy reads the environment: once for the whole list.
  const bool restricted = provider_types::vodever_only_mode();
  for (const auto& [name, slot] : providers_) {
    if (restricted && !distribution_provider_allowed(name)) continue;
    if (const auto* entry = entry_of(slot)) out.emplace_back(entry->metadata.name, entry->metadata.display_name);
  }
  return out;
}

std::vector<std::string> ProviderRegistry::secret_config_key_names() const {
  std::vector<std::string> names;
  for (const auto& [name, slot] : providers_) {
    if (const auto* entry = std::get_if<ProviderEntry>(&slot)) {
      for (const auto& key : entry->metadata.config_keys)
        if (key.secret) names.push_back(key.name);
    } else {
      const auto& keys = std::get<std::shared_ptr<DeferredEntry>>(slot)->secret_keys;
      names.insert(names.end(), keys.begin(), keys.end());
    }
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

const ProviderEntry* ProviderRegistry::find(std::string_view name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : entry_of(it->second);
}

void ProviderRegistry::insert(ProviderEntry entry) {
  auto name = entry.metadata.name;
  providers_.insert_or_assign(std::move(name), Slot(std::move(entry)));
}

}  // namespace nuvex::providers
