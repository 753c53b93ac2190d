#pragma once

// The engine of declarative providers that reach the models hosted on
// ollama.com: chat through the service's Chat Completions endpoint (an inner
// OpenAI-engine provider), model names from its native "api/tags" and
// context limits from "api/show", each cached for the provider's life.
// Every operation may run on many threads at once.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/api_client.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/openai.hpp"

namespace nuvex::providers {

class OllamaCloudProvider final : public provider_types::Provider {
 public:
  OllamaCloudProvider(std::shared_ptr<OpenAiProvider> inner, ApiClient native,
                      std::optional<std::vector<provider_types::ModelInfo>> static_models,
                      std::optional<bool> dynamic_models);

  static provider_types::ProviderMetadata metadata();
  // No network I/O.
  static base::Result<std::shared_ptr<OllamaCloudProvider>> from_custom_config(
      declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls);
  // The client of the native endpoints: the configured base URL without
  // its path, with the definition's key, time-out, query and headers.
  static base::Result<ApiClient> build_ollama_api_client(const declarative::DeclarativeProviderConfig& config,
                                                         std::optional<provider_types::TlsConfig> tls);

  std::string get_name() const override { return inner_->get_name(); }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  provider_types::retry::RetryConfig retry_config() const override { return {}; }
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  bool skip_canonical_filtering() const override { return inner_->skip_canonical_filtering(); }

  // "api/tags" once: a list is kept for the provider's life, an error is
  // not, so the next call asks again.
  provider_types::ProviderResult<std::vector<std::string>> get_or_fetch_model_names(
      const base::CancellationToken& token) const;
  // The first whole ".context_length" of "api/show"'s "model_info"; none on
  // any failure.
  std::optional<std::size_t> fetch_context_limit_from_show(std::string_view model_name,
                                                           const base::CancellationToken& token) const;

 private:
  std::shared_ptr<OpenAiProvider> inner_;
  ApiClient native_;
  std::optional<std::vector<provider_types::ModelInfo>> static_models_;
  std::optional<bool> dynamic_models_;
  // Held across the fetch, so concurrent first callers wait for one answer.
  mutable std::mutex names_mutex_;
  mutable std::optional<std::vector<std::string>> names_;
  // Never held across a request.
  mutable std::mutex limits_mutex_;
  mutable std::map<std::string, std::optional<std::size_t>, std::less<>> limits_;
};

namespace ollama_cloud {
// The first member of a "model_info" object whose key ends in
// ".context_length" and whose value is a whole number that is not negative.
std::optional<std::size_t> context_length_of(const base::Json& show_reply);
}  // namespace ollama_cloud

}  // namespace nuvex::providers
