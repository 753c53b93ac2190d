#pragma once

// NanoGPT's unified API: one key, two endpoints (an active subscription's
// and pay-as-you-go), chosen once when the provider is made. Immutable once
// built; every operation may run on many threads at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/hosted.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

namespace nano_gpt {

// The probe never holds a session start longer than this.
inline constexpr std::chrono::seconds kSubscriptionCheckTimeout{10};

// The client of one endpoint: bearer key and "x-client: nuvex".
base::Result<ApiClient> build_client(std::string base_url, std::string api_key, std::optional<provider_types::TlsConfig> tls,
                                     std::chrono::nanoseconds timeout = kDefaultApiTimeout);

// Whether the key's subscription is active: only a body whose "active" is
// true says so; any failure, time-out or cancel answers false.
bool check_subscription(std::string_view host, const std::string& api_key,
                        const std::optional<provider_types::TlsConfig>& tls, const base::CancellationToken& token = {});

// The tool-calling ids of a "models?detailed=true" reply, sorted.
provider_types::ProviderResult<std::vector<std::string>> models_from_reply(int status,
                                                                           const base::Result<base::Json>& document);

}  // namespace nano_gpt

class NanoGptProvider final : public provider_types::Provider {
 public:
  explicit NanoGptProvider(ApiClient api_client) : api_client_(std::move(api_client)) {}

  static provider_types::ProviderMetadata metadata();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
    return from_env(std::move(tls));
  }
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings = ProviderSettings::global());

  std::string get_name() const override { return "nano-gpt"; }
  const std::string& base_url() const { return api_client_.base_url(); }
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
