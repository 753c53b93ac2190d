#pragma once

// Model-serving endpoints of a Databricks workspace: the model a session
// names is an endpoint, looked up before every request to learn which model
// answers and whether it speaks the Responses API or chat completions.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/databricks_auth.hpp"
#include "providers/databricks_endpoints.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class DatabricksProvider final : public provider_types::Provider {
 public:
  struct Options {
    std::string host;
    DatabricksAuth auth;
    provider_types::retry::RetryConfig retry_config;
    std::optional<provider_types::TlsConfig> tls;
    DatabricksOAuthTokenProvider oauth_token_provider;
    DatabricksTokenResolver token_resolver;
    std::shared_ptr<const session_context::RequestHook> session_hook;
    // Sent as "client_request_id" together with the session id.
    std::optional<std::string> client_request_id;
    std::function<void()> refresh_hook;
    std::function<std::optional<std::string>()> session_id_source;
    std::shared_ptr<DatabricksEndpointCache> endpoint_cache = DatabricksEndpointCache::shared();
  };

  static base::Result<std::shared_ptr<DatabricksProvider>> create(Options options);
  static provider_types::ProviderMetadata metadata();

  std::string get_name() const override { return "databricks"; }
  provider_types::retry::RetryConfig retry_config() const override { return retry_config_; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  provider_types::ModelInfo fetch_model_info(std::string_view model_name,
                                             const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> fetch_supported_model_info(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> fetch_recommended_model_info(
      bool include_without_tool_support, const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> refresh_credentials(const base::CancellationToken& token) const override;

  // The endpoint's description, or the lookup's error (remembered for 60
  // seconds).
  provider_types::ProviderResult<provider_types::ModelInfo> endpoint_model_info(
      std::string_view model_name, const base::CancellationToken& token) const;

 private:
  DatabricksProvider(ApiClient client, Options options, std::shared_ptr<DatabricksTokenCache> cache)
      : api_client_(std::move(client)), options_(std::move(options)), token_cache_(std::move(cache)),
        retry_config_(options_.retry_config) {}

  provider_types::ProviderResult<provider_types::MessageStream> stream_responses(
      const provider_types::ModelConfig& config, base::Json body, const base::CancellationToken& token) const;
  provider_types::ProviderResult<provider_types::MessageStream> stream_chat(
      const provider_types::ModelConfig& config, const std::string& path, base::Json body,
      const base::CancellationToken& token) const;

  ApiClient api_client_;
  Options options_;
  std::shared_ptr<DatabricksTokenCache> token_cache_;
  provider_types::retry::RetryConfig retry_config_;
};

struct DatabricksProviderDef {
  static provider_types::ProviderMetadata metadata();
  // The extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
};

namespace databricks_def {

// Forgets the cached workspace logins: removes the folder "databricks/oauth"
// of the config directory with everything in it. No folder is success.
base::Result<void> cleanup();

}  // namespace databricks_def

}  // namespace nuvex::providers
