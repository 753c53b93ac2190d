#pragma once

// Tetrate's Agent Router Service: a Chat Completions router whose error
// documents carry their own status codes, and whose credits errors point at
// the billing page. Immutable once built; every operation may run on many
// threads at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/hosted.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class TetrateProvider final : public provider_types::Provider {
 public:
  explicit TetrateProvider(ApiClient api_client) : api_client_(std::move(api_client)) {}

  static provider_types::ProviderMetadata metadata();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
    return from_env(std::move(tls));
  }
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings = ProviderSettings::global());

  // An error document of the router, mapped by the code inside it (500 when
  // it names none in 100..999), for the request to `path`.
  static provider_types::ProviderError error_from_tetrate_error_payload(const base::Json& payload,
                                                                        std::string_view path);
  // A credits error gains the billing page; others pass unchanged.
  static provider_types::ProviderError enrich_credits_error(provider_types::ProviderError error);

  std::string get_name() const override { return "tetrate"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;

 private:
  ApiClient api_client_;
};

}  // namespace nuvex::providers
