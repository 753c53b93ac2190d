#pragma once

// The "openai" provider kind as the registry sees it: its descriptor, its
// construction from the OPENAI_ settings, and the construction of the
// declarative providers that run on the OpenAI engine.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/hosted.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/openai.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

struct OpenAiProviderDef {
  // The descriptor plus the setup description shown by setup screens.
  static provider_types::ProviderMetadata metadata();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
    return from_env(std::move(tls));
  }
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings = ProviderSettings::global());
};

struct ResolvedBaseUrl {
  std::string base_url;
  QueryPairs query;
  // The default endpoint path then begins with "v1/".
  bool v1 = true;
  // Only an explicit OPENAI_BASE_URL lets OPENAI_BASE_PATH default to the
  // path the URL implies.
  bool from_base_url = false;
  bool operator==(const ResolvedBaseUrl&) const = default;
};

// OPENAI_HOST in the process environment wins over everything; then a
// non-blank OPENAI_BASE_URL; then OPENAI_HOST from the settings files, else
// the public endpoint.
base::Result<ResolvedBaseUrl> resolve_base_url(const ProviderSettings& settings = ProviderSettings::global());

// Whether `url` points at the public OpenAI API or one of its sub-domains.
// Text without a scheme is not such a URL.
bool is_direct_openai_host(std::string_view url);

// An OpenAI-engine provider from a declarative definition, with its secrets
// read from `settings`.
base::Result<std::shared_ptr<OpenAiProvider>> from_custom_config(
    declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls,
    const ProviderSettings& settings = ProviderSettings::global());

// The API key a declarative definition names in `api_key_env`; no key when it
// names none, or when the key is optional and cannot be had.
base::Result<std::optional<std::string>> resolve_api_key(const declarative::DeclarativeProviderConfig& config,
                                                         const ConfigKeyResolver& resolver);

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration openai_inventory();

}  // namespace nuvex::providers
