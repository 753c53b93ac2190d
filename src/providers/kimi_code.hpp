#pragma once

// Kimi Code models through a Kimi subscription login. The Kimi Code API
// speaks the Anthropic Messages format; every request carries the login's
// bearer token and the installation's identification headers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/kimi_code_auth.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class KimiCodeProvider final : public provider_types::Provider {
 public:
  // `messages_client` carries the session hook, `models_client` does not;
  // both are rooted at the API base.
  KimiCodeProvider(ApiClient messages_client, ApiClient models_client,
                   std::shared_ptr<const kimicode::KimiCredentials> credentials)
      : messages_client_(std::move(messages_client)),
        models_client_(std::move(models_client)),
        credentials_(std::move(credentials)) {}

  static provider_types::ProviderMetadata metadata();
  // Reads KIMI_CODE_API_BASE and the login settings and makes the device id;
  // no network and no token yet. The registry's TLS settings are not used.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
  // Signs out by deleting "kimicode/token.json"; no file is success.
  static base::Result<void> cleanup();

  const kimicode::KimiCredentials& credentials() const { return *credentials_; }

  std::string get_name() const override { return "kimi_code"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> configure_oauth(const base::CancellationToken& token) const override;

  // One attempt of the model request: the accepted response.
  provider_types::ProviderResult<net::StreamingResponse> post(const base::Json& body,
                                                              const base::CancellationToken& token) const;

 private:
  ApiClient messages_client_;
  ApiClient models_client_;
  std::shared_ptr<const kimicode::KimiCredentials> credentials_;
};

namespace kimicode {

// The ids a "/v1/models" answer lists, sorted, duplicates kept.
provider_types::ProviderResult<std::vector<std::string>> model_ids(std::string_view body);

}  // namespace kimicode

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration kimi_code_inventory();

}  // namespace nuvex::providers
