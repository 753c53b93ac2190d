#pragma once

// OpenRouter, one key for many model vendors behind one Chat Completions
// API: the provider and the "openrouter" kind's declaration. The provider is
// immutable once built; every operation may run on many threads at once,
// each call blocking on its own request and honouring its token. The session
// id is read on the calling thread, so a request carries the session of the
// task that sends it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/hosted.hpp"
#include "store/config/config.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class OpenRouterProvider final : public provider_types::Provider {
 public:
  // Extra request-body fields, merged into every request's parameters.
  using Parameters = provider_types::JsonMap;
  // The id of the session the calling task works for, if any.
  using SessionIdSource = std::function<std::optional<std::string>()>;

  OpenRouterProvider(ApiClient api_client, std::optional<Parameters> configured_parameters,
                     SessionIdSource session_id_source);

  // The kind's descriptor, without the registry's setup description.
  static provider_types::ProviderMetadata metadata();

  const ApiClient& api_client() const { return api_client_; }
  const std::optional<Parameters>& configured_parameters() const { return configured_parameters_; }

  std::string get_name() const override { return name_; }

  // One Chat Completions request, streamed. When reasoning was switched off
  // and the endpoint answers that it is mandatory, the request is sent once
  // more asking for low effort.
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;

  // POST "api/v1/chat/completions" inside the retry loop; the accepted
  // response, its body unread.
  provider_types::ProviderResult<net::StreamingResponse> post_chat_completions(
      const provider_types::ModelConfig& model_config, const base::Json& body,
      const base::CancellationToken& token) const;

  // The configuration a call runs with: the session's request parameters
  // with the configured ones on top.
  provider_types::ModelConfig effective_model_config(const provider_types::ModelConfig& model_config) const;

  // Nothing is listed without the catalog's view; see fetch_recommended_models.
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  // The sorted ids "api/v1/models" lists: those that call tools, or all of
  // them when tool calls are emulated.
  provider_types::ProviderResult<std::vector<std::string>> fetch_recommended_models(
      bool include_without_tool_support, const base::CancellationToken& token) const override;

 private:
  ApiClient api_client_;
  std::string name_ = "openrouter";
  std::optional<Parameters> configured_parameters_;
  SessionIdSource session_id_source_;
};

// OPENROUTER_PARAMETERS: none when unset, else its members. A JSON object, or
// a text holding one; anything else fails.
base::Result<std::optional<OpenRouterProvider::Parameters>> configured_openrouter_parameters(
    const config::Config& config);

struct OpenRouterProviderDef {
  static provider_types::ProviderMetadata metadata();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
    return from_env(std::move(tls));
  }
  // `settings` gives the key and the host, `config` the parameters.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings = ProviderSettings::global(),
      const config::Config& config = config::Config::global());
};

}  // namespace nuvex::providers
