#pragma once

// One deployment of an Azure OpenAI resource, spoken to as a Chat
// Completions service: the declaration builds the client (base URL, the
// Azure token source, the "api-version" query) and hands it to the generic
// OpenAI-compatible provider.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/azure_auth.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

struct AzureProvider {
  static provider_types::ProviderMetadata metadata();
  // The extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
};

namespace azure_openai {

struct Settings {
  std::string endpoint;
  std::string deployment;
  // As read; none when the setting cannot be read.
  std::optional<std::string> api_version;
  // Empty texts are passed as none.
  std::optional<std::string> api_key;
  std::optional<std::string> ad_token;
};

// The configured version unchanged; else none for an endpoint that ends in
// "/v1" or holds "/v1/", else "2024-10-21".
std::optional<std::string> choose_api_version(std::string_view endpoint, const std::optional<std::string>& configured);

// The provider for `settings`; a plain-http endpoint must be a loopback one.
base::Result<std::shared_ptr<provider_types::Provider>> create(
    Settings settings, std::optional<provider_types::TlsConfig> tls,
    std::shared_ptr<const session_context::RequestHook> session_hook, AzureCliOptions cli = {});

}  // namespace azure_openai

}  // namespace nuvex::providers
