#pragma once

// A LiteLLM proxy: many models behind one Chat Completions endpoint. The
// provider learns the proxy's models (names, context limits, whether a model
// takes prompt-cache markers) from its "model/info" endpoint once, and marks
// cache breakpoints on its own for the models that take them. Shared by
// every session that uses it; each operation may run on many threads at
// once.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

namespace litellm {

// One "Name: value" per line (a "\r" before the line feed ignored); the name
// ends at the first colon, both sides trimmed; lines without a colon are
// skipped and a later line of the same name wins.
std::map<std::string, std::string> parse_custom_headers(std::string_view text);

// The usable routes of a "model/info" reply, in its order: wildcard routes
// ("/*") and entries without a string name left out.
provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> models_from_info(const base::Json& document);

}  // namespace litellm

class LiteLLMProvider final : public provider_types::Provider {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` times the window in which a failed discovery is not repeated.
  LiteLLMProvider(ApiClient api_client, std::string base_path, bool supports_streaming, Clock clock = nullptr);

  static provider_types::ProviderMetadata metadata();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);

  std::string get_name() const override { return "litellm"; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  bool skip_canonical_filtering() const override { return true; }

  // The discovered models: fetched once for the provider's life; after a
  // failure, the same failure for the next minute without a request.
  provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> get_or_fetch_models(
      const base::CancellationToken& token) const;
  provider_types::ProviderResult<std::vector<provider_types::ModelInfo>> fetch_models_from_api(
      const base::CancellationToken& token) const;

 private:
  // Whether a request for `model_name` gets cache markers.
  bool caches_prompt(std::string_view model_name, const base::CancellationToken& token) const;
  provider_types::ProviderResult<net::StreamingResponse> post(const provider_types::ModelConfig& model_config,
                                                              const base::Json& body,
                                                              const base::CancellationToken& token) const;

  using Failed = std::chrono::steady_clock::time_point;
  using CachedModels = std::variant<std::monostate, std::vector<provider_types::ModelInfo>, Failed>;

  ApiClient api_client_;
  std::string base_path_;
  bool supports_streaming_;
  Clock clock_;
  // Held across the discovery request, so concurrent first users wait for
  // one request and read its outcome.
  mutable std::mutex model_cache_mutex_;
  mutable CachedModels model_cache_;
};

}  // namespace nuvex::providers
