#pragma once

// Hugging Face Inference Providers through the Hugging Face router: the
// built-in "huggingface" provider and the engine of declarative providers
// that name it, over the OpenAI-compatible provider; and the stored sign-in
// (read, checked, removed). The token is resolved for every request, so a
// sign-in or sign-out reaches a provider that already exists. Immutable once
// built; every operation may run on many threads at once.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/openai_compatible.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

class HuggingFaceProvider final : public provider_types::Provider {
 public:
  // The built-in provider: its models come from the service.
  explicit HuggingFaceProvider(std::unique_ptr<OpenAiCompatibleProvider> inner) : inner_(std::move(inner)) {}
  HuggingFaceProvider(std::unique_ptr<OpenAiCompatibleProvider> inner,
                      std::optional<std::vector<provider_types::ModelInfo>> models, std::optional<bool> dynamic_models)
      : inner_(std::move(inner)), models_(std::move(models)), dynamic_models_(dynamic_models) {}

  static provider_types::ProviderMetadata metadata();
  // Signs out: removes the stored OAuth token.
  static base::Result<void> cleanup();
  // The registry's constructor: the session's extensions play no part.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls);
  static base::Result<std::shared_ptr<HuggingFaceProvider>> from_custom_config(
      declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls);

  std::string get_name() const override { return inner_->get_name(); }
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override {
    return inner_->stream(model_config, system, messages, tools, token);
  }
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;

 private:
  std::unique_ptr<OpenAiCompatibleProvider> inner_;
  std::optional<std::vector<provider_types::ModelInfo>> models_;
  std::optional<bool> dynamic_models_;
};

struct EndpointParts {
  // Scheme, host and a written port, plus the path when no base path is given.
  std::string base;
  // Empty, or segments each ending in "/", put before "chat/completions".
  std::string prefix;
  std::vector<std::pair<std::string, std::string>> query;
  bool operator==(const EndpointParts&) const = default;
};

// A declarative provider's endpoint: `base_path` when given replaces the
// URL's path; either way a trailing "chat/completions" is dropped, and the
// URL's query goes with every request.
base::Result<EndpointParts> openai_compatible_endpoint_parts(std::string_view base_url,
                                                             std::optional<std::string_view> base_path);

namespace huggingface_auth {

struct HuggingFaceTokenData {
  std::string access_token;
  std::optional<std::string> refresh_token{};
  // Absent: the token never expires.
  std::optional<std::chrono::system_clock::time_point> expires_at{};
  bool operator==(const HuggingFaceTokenData&) const = default;
};
using OAuthToken = HuggingFaceTokenData;
base::Json to_json(const HuggingFaceTokenData& record);
base::Result<HuggingFaceTokenData> from_json(base::Json& v, base::Tag<HuggingFaceTokenData>);

// "huggingface/oauth/tokens.json" of the config directory.
std::filesystem::path token_file_path();

// None when the file is missing, unreadable or not a token record.
std::optional<HuggingFaceTokenData> load_oauth_token_from_path(const std::filesystem::path& path);
std::optional<HuggingFaceTokenData> load_oauth_token();

// A missing file is success.
base::Result<void> clear_oauth_token();

// A stored token that has not expired, or that carries a refresh token.
bool has_usable_or_refreshable_oauth_token();

// `provider_token` when the caller has one; otherwise the token file
// (renewed at the token endpoint when due) and then HF_TOKEN.
base::Result<std::string> resolve_token_async_with_provider_token(std::optional<std::string> provider_token,
                                                                  const base::CancellationToken& token = {});

// A usable or refreshable stored token, else whether the secret HF_TOKEN is
// set (an empty value counts); failing to read the secret for any reason but
// its absence is an error.
base::Result<bool> has_configured_token();

}  // namespace huggingface_auth

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration huggingface_inventory();

}  // namespace nuvex::providers
