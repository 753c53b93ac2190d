#pragma once

// Grok models through an xAI SuperGrok subscription: xAI's Chat Completions
// API (the setting XAI_HOST, shared with the API-key xAI provider, https
// unless loopback) with the bearer of the xAI sign-in (xai_oauth_auth).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/xai_oauth_auth.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

namespace xai_oauth {

// Whether the token file "xai_oauth/tokens.json" of the config directory holds a
// login, expired or not.
bool has_cached_token();

// XAI_HOST, else "https://api.x.ai/v1".
base::Result<std::string> api_base();

}  // namespace xai_oauth

class XaiOAuthProvider final : public provider_types::Provider {
 public:
  // `client` authenticates with a SharedAuthProvider over `auth`.
  XaiOAuthProvider(ApiClient client, std::shared_ptr<const xai_oauth::XaiOAuthAuthProvider> auth)
      : inner_("xai_oauth", std::move(client), "", true), auth_(std::move(auth)) {}

  static provider_types::ProviderMetadata metadata();
  // Reads no token: a provider without a login is made and fails on first use.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
  // Signs out by deleting the token file; never fails, whatever the removal
  // gives.
  static base::Result<void> cleanup();

  std::string get_name() const override { return inner_.get_name(); }
  // Without a usable token nothing is sent and the token's error is returned.
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> configure_oauth(const base::CancellationToken& token) const override;

 private:
  OpenAiCompatibleProvider inner_;
  std::shared_ptr<const xai_oauth::XaiOAuthAuthProvider> auth_;
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration xai_oauth_inventory();

}  // namespace nuvex::providers
