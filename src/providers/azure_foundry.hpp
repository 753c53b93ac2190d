#pragma once

// Models deployed through Azure AI Foundry. One endpoint serves OpenAI,
// Anthropic and other publishers' models, each through its own wire API, so
// the provider holds a chat-completions, a Responses and an Anthropic
// provider and picks one per request from the deployment's model.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/anthropic.hpp"
#include "providers/api_client.hpp"
#include "providers/azure_auth.hpp"
#include "providers/azure_foundry_deployments.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/openai.hpp"
#include "providers/openai_compatible.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

namespace azure_foundry {

enum class EndpointKind {
  // A Foundry project: its deployments can be listed.
  Project,
  // An endpoint on the Azure AI Services host domain.
  FoundryServices,
  // Anything else: a serverless endpoint that serves exactly one model.
  Generic,
};

// Trailing slashes make no difference; the host comparison is case-sensitive.
EndpointKind endpoint_kind(std::string_view endpoint);

// The token resources of the Azure AI endpoints and of serverless ones.
inline constexpr std::string_view kAzureAiResource = "https://ai.azure.com";
inline constexpr std::string_view kMachineLearningResource = "https://ml.azure.com";

}  // namespace azure_foundry

// The header of every Foundry client that authenticates with a token; all
// clients of one provider share the token source and so its cache.
class AzureFoundryAuthProvider final : public AuthProvider {
 public:
  AzureFoundryAuthProvider(std::shared_ptr<const AzureAuth> auth, bool bearer)
      : auth_(std::move(auth)), bearer_(bearer) {}

  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken& token) override;
  // Empties the shared token cache; never fails.
  base::Result<void> refresh_credentials(const base::CancellationToken& token) override;

 private:
  std::shared_ptr<const AzureAuth> auth_;
  bool bearer_;
};

class AzureFoundryProvider final : public provider_types::Provider {
 public:
  struct Options {
    std::string endpoint;
    std::optional<std::string> api_version;
    std::optional<std::string> model;
    AuthMethod chat_auth;
    AuthMethod responses_auth;
    AuthMethod anthropic_auth;
    AuthMethod management_auth;
    std::optional<provider_types::TlsConfig> tls;
    std::shared_ptr<const session_context::RequestHook> session_hook;
    // For the deployment cache's 60 seconds.
    azure_foundry::Clock clock;
  };

  static base::Result<std::shared_ptr<AzureFoundryProvider>> create(Options options);
  static provider_types::ProviderMetadata metadata();

  std::string get_name() const override { return "azure_foundry"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> fetch_supported_model_info(
      const base::CancellationToken& token) const override;
  provider_types::ModelInfo fetch_model_info(std::string_view model_name,
                                             const base::CancellationToken& token) const override;
  bool skip_canonical_filtering() const override { return true; }
  provider_types::ProviderResult<void> refresh_credentials(const base::CancellationToken& token) const override;

  // The route a request for `model_config` takes, and the names it goes by.
  azure_foundry::RouteChoice route_for(const provider_types::ModelConfig& model_config,
                                       const base::CancellationToken& token) const;
  provider_types::ProviderResult<azure_foundry::DeploymentListing> fetch_deployments(
      const base::CancellationToken& token) const;

 private:
  struct Parts;
  explicit AzureFoundryProvider(std::unique_ptr<Parts> parts);

  std::shared_ptr<Parts> parts_;
};

struct AzureFoundryProviderDef {
  static provider_types::ProviderMetadata metadata();
  // The extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
};

namespace azure_foundry {

// The four methods of a provider over `auth`: a token goes everywhere as a
// bearer token; a key as "api-key", as "x-api-key" to Anthropic, and as a
// bearer token to a serverless endpoint's chat.
struct AuthMethods {
  AuthMethod chat;
  AuthMethod responses;
  AuthMethod anthropic;
  AuthMethod management;
};
AuthMethods auth_methods(const std::shared_ptr<const AzureAuth>& auth, EndpointKind kind);

// Creation from the settings; the command line bounded as `cli` says.
base::Result<std::shared_ptr<provider_types::Provider>> from_settings(
    std::optional<provider_types::TlsConfig> tls, AzureCliOptions cli = {}, Clock clock = {});

}  // namespace azure_foundry

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration azure_foundry_inventory();

}  // namespace nuvex::providers
