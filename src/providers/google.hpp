#pragma once

// The Gemini API with an API key: the provider and the "google" kind's
// declaration. The provider is immutable once built; every operation may run
// on many threads at once, each call blocking on its own request and
// honouring its token. The model of a call is always the one of its
// ModelConfig.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/hosted.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

// The public Gemini API, where GOOGLE_HOST points unless set.
inline constexpr const char* kGoogleDefaultHost = "https://generativelanguage.googleapis.com";

class GoogleProvider final : public provider_types::Provider {
 public:
  GoogleProvider(ApiClient api_client, std::optional<std::int32_t> thinking_budget);

  // The client for `host` (checked only when a request builds its URL),
  // sending `api_key` as "x-goog-api-key"; `hook`, when given, handles every
  // request. Fails when the TLS material or the client cannot be set up.
  static base::Result<std::shared_ptr<GoogleProvider>> create(std::string host, std::string api_key,
                                                              std::optional<provider_types::TlsConfig> tls,
                                                              std::shared_ptr<const session_context::RequestHook> hook,
                                                              std::optional<std::int32_t> thinking_budget);

  // The kind's descriptor, without the registry's setup description.
  static provider_types::ProviderMetadata metadata();

  const ApiClient& api_client() const { return api_client_; }
  // Handed to the request body, which alone decides what it means.
  std::optional<std::int32_t> thinking_budget() const { return thinking_budget_; }

  std::string get_name() const override { return name_; }

  // One streamGenerateContent request, sent again inside the retry loop
  // while the service answers with a retryable error.
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;

  // The ids "v1beta/models" lists, from one request, sorted.
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;

 private:
  ApiClient api_client_;
  std::string name_ = "google";
  std::optional<std::int32_t> thinking_budget_;
};

struct GoogleProviderDef {
  static provider_types::ProviderMetadata metadata();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
    return from_env(std::move(tls));
  }
  // The key must be set; the host falls back to the public API, and a
  // thinking budget that is no 32-bit integer counts as none.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings = ProviderSettings::global());
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration google_inventory();

}  // namespace nuvex::providers
