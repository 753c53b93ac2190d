#pragma once

// Anthropic's Messages API: the provider, the builder other providers build
// theirs with, and the "anthropic" kind's declaration. The provider only
// streams. Immutable once built: every operation may run on many threads at
// once, each call blocking on its own request and honouring its token.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "provider_types/formats/anthropic_options.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/hosted.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/openai.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class AnthropicProvider;

class AnthropicProviderBuilder {
 public:
  explicit AnthropicProviderBuilder(ApiClient client) : api_client_(std::move(client)) {}

  AnthropicProviderBuilder custom_models(std::optional<std::vector<provider_types::ModelInfo>> v) && {
    return set(&Self::custom_models_, std::move(v));
  }
  AnthropicProviderBuilder format_options(formats::anthropic::AnthropicFormatOptions v) && {
    return set(&Self::format_options_, std::move(v));
  }
  AnthropicProviderBuilder name(std::string v) && { return set(&Self::name_, std::move(v)); }
  AnthropicProviderBuilder supports_streaming(bool v) && { return set(&Self::supports_streaming_, v); }
  AnthropicProviderBuilder skip_canonical_filtering(bool v) && { return set(&Self::skip_canonical_filtering_, v); }
  AnthropicProviderBuilder dynamic_models(std::optional<bool> v) && { return set(&Self::dynamic_models_, v); }
  AnthropicProviderBuilder map_api_client(const std::function<ApiClient(ApiClient)>& f) && {
    api_client_ = f(std::move(api_client_));
    return std::move(*this);
  }

  AnthropicProvider build() &&;

  const ApiClient& api_client() const { return api_client_; }
  const std::string& name() const { return name_; }
  const std::optional<std::vector<provider_types::ModelInfo>>& custom_models() const { return custom_models_; }
  const formats::anthropic::AnthropicFormatOptions& format_options() const { return format_options_; }
  bool supports_streaming() const { return supports_streaming_; }
  bool skip_canonical_filtering() const { return skip_canonical_filtering_; }
  std::optional<bool> dynamic_models() const { return dynamic_models_; }

 private:
  using Self = AnthropicProviderBuilder;
  template <class M, class V>
  AnthropicProviderBuilder set(M Self::*field, V&& v) {
    this->*field = std::forward<V>(v);
    return std::move(*this);
  }

  friend class AnthropicProvider;
  ApiClient api_client_;
  std::string name_ = "anthropic";
  std::optional<std::vector<provider_types::ModelInfo>> custom_models_;
  formats::anthropic::AnthropicFormatOptions format_options_;
  bool supports_streaming_ = true;
  bool skip_canonical_filtering_ = false;
  std::optional<bool> dynamic_models_;
};

class AnthropicProvider final : public provider_types::Provider {
 public:
  explicit AnthropicProvider(AnthropicProviderBuilder b);

  // The kind's descriptor, without the registry's setup description.
  static provider_types::ProviderMetadata metadata();

  const ApiClient& api_client() const { return api_client_; }
  const std::optional<std::vector<provider_types::ModelInfo>>& custom_models() const { return custom_models_; }
  const formats::anthropic::AnthropicFormatOptions& format_options() const { return format_options_; }
  bool supports_streaming() const { return supports_streaming_; }
  std::optional<bool> dynamic_models() const { return dynamic_models_; }

  std::string get_name() const override { return name_; }
  bool skip_canonical_filtering() const override { return skip_canonical_filtering_; }
  bool supports_builtin_tools() const override { return true; }
  bool uses_local_session_naming() const override { return false; }

  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;

  // The whole request: `model_name` is the one written into the body. A
  // rejection of replayed thinking is answered by one resend without
  // thinking history, unless the body asks the service to fail on it.
  provider_types::ProviderResult<provider_types::MessageStream> stream_for_model(
      const provider_types::ModelConfig& model_config, std::string_view model_name, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const;
  // The request body with "stream": true.
  provider_types::ProviderResult<base::Json> streaming_payload(
      const provider_types::ModelConfig& model_config, std::string_view model_name, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const formats::anthropic::AnthropicFormatOptions& options) const;
  // POST "v1/messages" inside the retry loop; the accepted response.
  provider_types::ProviderResult<net::StreamingResponse> post_messages(const provider_types::ModelConfig& model_config,
                                                                       const base::Json& body,
                                                                       const base::CancellationToken& token) const;

  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> fetch_supported_model_info(
      const base::CancellationToken& token) const override;
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> refresh_credentials(const base::CancellationToken& token) const override;

  // The sorted ids "v1/models" lists.
  provider_types::ProviderResult<std::vector<std::string>> fetch_models_from_api(
      const base::CancellationToken& token) const;

 private:
  ApiClient api_client_;
  std::string name_;
  std::optional<std::vector<provider_types::ModelInfo>> custom_models_;
  formats::anthropic::AnthropicFormatOptions format_options_;
  bool supports_streaming_;
  bool skip_canonical_filtering_;
  std::optional<bool> dynamic_models_;
};

// The "anthropic-beta" value of a request: the model config's own header
// (any letter case), else the client's default, split at commas, with the
// block-binding token added when the body binds thinking blocks.
std::optional<std::string> anthropic_beta_header_value(const ApiClient& client,
                                                       const provider_types::ModelConfig& model_config,
                                                       const base::Json& body);

// The reply of an accepted Messages request as partial messages; the stream
// owns the response and the log entry.
provider_types::MessageStream stream_anthropic(net::StreamingResponse response,
                                               provider_types::request_log::Handle log);

struct AnthropicProviderDef {
  static provider_types::ProviderMetadata metadata();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
    return from_env(std::move(tls));
  }
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings = ProviderSettings::global());
  // A provider file on the Anthropic engine.
  static base::Result<std::shared_ptr<AnthropicProvider>> from_custom_config(
      declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls,
      const ProviderSettings& settings = ProviderSettings::global());
  static base::Result<AnthropicProviderBuilder> from_declarative_config(declarative::DeclarativeProviderConfig config,
                                                                        std::optional<provider_types::TlsConfig> tls,
                                                                        const ConfigKeyResolver& resolver);
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration anthropic_inventory();

}  // namespace nuvex::providers
