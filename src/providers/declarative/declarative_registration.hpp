#pragma once

// Declarative providers in the provider registry: which engine serves each
// definition, and how a stored definition is resolved (placeholders filled
// from settings and secrets, the streaming switch, the desktop bridge) each
// time a provider is built from it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "providers/declarative/declarative_config.hpp"

namespace nuvex::providers::declarative {


// Kind of a registry entry: built-in definitions are Declarative, custom
// provider files Custom.
enum class ProviderType { Preferred, Builtin, Declarative, Custom };

// The provider implementation whose metadata and constructor serve an entry.
enum class EngineDefinition { OpenAi, Ollama, Anthropic, HuggingFace, OllamaCloud };

// Each call resolves a fresh copy of the registered definition; the registry
// builds providers (with its TLS settings) and inventory identities from it.
using ResolveDeclarativeConfig = std::function<base::Result<DeclarativeProviderConfig>()>;
// Whether a Hugging Face login token is configured.
using HuggingFaceTokenCheck = std::function<base::Result<bool>()>;

// The registry operations that declarative registration needs. Each adds the
// entry named `config.name`, replacing one of that name; `dynamic_models`
// says the model list is fetched at run time.
class DeclarativeProviderRegistrar {
 public:
  virtual ~DeclarativeProviderRegistrar() = default;
  virtual void register_with_name_impl(EngineDefinition engine, const DeclarativeProviderConfig& config,
                                       ProviderType type, bool dynamic_models, ResolveDeclarativeConfig resolve) = 0;
  // As above, with a test of whether the provider's model inventory can be
  // reached with the credentials at hand.
  virtual void register_with_name_and_inventory_configured(EngineDefinition engine,
                                                           const DeclarativeProviderConfig& config,
                                                           ProviderType type, bool dynamic_models,
                                                           ResolveDeclarativeConfig resolve,
                                                           std::function<bool()> inventory_configured) = 0;
  // A built-in definition (Declarative), still as text. By default it is
  // parsed and registered at once, and a text that does not parse is the
  // error; a registrar may put the parse off until the entry is needed.
  virtual base::Result<void> register_fixed_definition(const FixedProviderEntry& entry,
                                                       HuggingFaceTokenCheck has_configured_token);
};

// Turns a stored definition into the one a provider is built from. In
// desktop-only mode only "custom_velmora" resolves, pointed at the bridge
// of VELMORA_BRIDGE_URL.
base::Result<void> resolve_config(DeclarativeProviderConfig& config);

// Replaces each "${NAME}" of a declared variable with its secret or setting,
// else its default; a required variable without either fails.
base::Result<std::string> expand_env_vars(std::string_view text, const std::vector<EnvVarConfig>& entries);

// Registers the built-in definitions (Declarative, through
// `register_fixed_definition`), then the custom files (Custom), so that a
// custom file replaces a built-in of the same name. A custom file that cannot
// be read or parsed is skipped with a warning; when the custom folder cannot
// be listed, the built-in definitions are still registered and that error is
// returned.
base::Result<void> register_declarative_providers(DeclarativeProviderRegistrar& registry,
                                                  HuggingFaceTokenCheck has_configured_token);

void register_declarative_provider(DeclarativeProviderRegistrar& registry, const DeclarativeProviderConfig& config,
                                   ProviderType type, HuggingFaceTokenCheck has_configured_token);

bool huggingface_declarative_inventory_configured(const DeclarativeProviderConfig& config,
                                                  const HuggingFaceTokenCheck& has_configured_token);

}  // namespace nuvex::providers::declarative
