#pragma once

// The AI Gateway (version 2) of a Databricks workspace: one host with a
// Responses, an Anthropic Messages and an MLflow chat-completions path,
// chosen per request from the model name alone. It shares the settings and
// the workspace login, and so the sign-out, of the serving-endpoint provider.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/databricks_auth.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

enum class DatabricksGatewayRoute { Responses, Anthropic, MlFlow };

// One of the two workspace catalogs the model list is read from.
struct DatabricksModelCatalog {
  std::string_view path;
  std::string_view list_key;
  std::string_view label;
  std::optional<std::string_view> name_prefix;
  std::optional<std::string_view> view;
};

class DatabricksV2Provider final : public provider_types::Provider {
 public:
  struct Options {
    std::string host;
    DatabricksAuth auth;
    provider_types::retry::RetryConfig retry_config;
    std::optional<provider_types::TlsConfig> tls;
    DatabricksOAuthTokenProvider oauth_token_provider;
    DatabricksTokenResolver token_resolver;
    std::shared_ptr<const session_context::RequestHook> session_hook;
    std::function<void()> refresh_hook;
  };

  static base::Result<std::shared_ptr<DatabricksV2Provider>> create(Options options);
  static provider_types::ProviderMetadata metadata();

  // "a.b.c": three non-empty dot-separated parts, more dots in the last.
  static bool is_model_service_fqn(std::string_view name);
  static DatabricksGatewayRoute route_for(std::string_view model_name);
  // False for names that look like embedding models.
  static bool name_looks_chat_capable(std::string_view name);
  // The page's model names and its next page token.
  static provider_types::ProviderResult<std::pair<std::vector<std::string>, std::optional<std::string>>>
  parse_catalog_page(const base::Json& page, const DatabricksModelCatalog& catalog);
  static const DatabricksModelCatalog kGatewayEndpoints;
  static const DatabricksModelCatalog kModelServices;

  std::string get_name() const override { return "databricks_v2"; }
  provider_types::retry::RetryConfig retry_config() const override { return retry_config_; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> refresh_credentials(const base::CancellationToken& token) const override;

  provider_types::ProviderResult<std::vector<std::string>> fetch_model_catalog(
      const DatabricksModelCatalog& catalog, const base::CancellationToken& token) const;

 private:
  DatabricksV2Provider(ApiClient client, std::function<void()> refresh_hook,
                       provider_types::retry::RetryConfig retry_config, std::shared_ptr<DatabricksTokenCache> cache)
      : api_client_(std::move(client)),
        refresh_hook_(std::move(refresh_hook)),
        retry_config_(retry_config),
        token_cache_(std::move(cache)) {}

  ApiClient api_client_;
  std::function<void()> refresh_hook_;
  provider_types::retry::RetryConfig retry_config_;
  std::shared_ptr<DatabricksTokenCache> token_cache_;
};

struct DatabricksV2ProviderDef {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
};

namespace databricks_v2_def {

// The same as `databricks_def::cleanup`: both kinds keep one login cache.
base::Result<void> cleanup();

}  // namespace databricks_v2_def

}  // namespace nuvex::providers
