// OpenRouterProvider's descriptor, construction and model listing.

#include "providers/openrouter.hpp"

#include <fmt/format.h>

#include "providers/http_status.hpp"
#include "providers/openrouter_models.hpp"
#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr const char* kName = "openrouter";
constexpr const char* kDisplayName = "OpenRouter";
constexpr const char* kKeysPage = "https://openrouter.ai/settings/keys";

}  // namespace

provider_types::ProviderMetadata OpenRouterProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName, "Router for many model providers", "anthropic/claude-sonnet-4",
      {"x-ai/grok-code-fast-1", "anthropic/claude-sonnet-4.5", "anthropic/claude-sonnet-4", "anthropic/claude-opus-4.1",
       "anthropic/claude-opus-4", "google/gemini-2.5-pro", "google/gemini-2.5-flash", "deepseek/deepseek-r1-0528",
       "qwen/qwen3-coder", "moonshotai/kimi-k2"},
      "https://openrouter.ai/models",
      {
          provider_types::ConfigKey("OPENROUTER_API_KEY", true, true, std::nullopt, true),
          provider_types::ConfigKey("OPENROUTER_HOST", false, false, "https://openrouter.ai"),
          provider_types::ConfigKey("OPENROUTER_PARAMETERS", false, false, std::nullopt),
      });
}

provider_types::ProviderMetadata OpenRouterProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{.setup_method = canonical::ProviderSetupMethod::SingleApiKey, .docs_url = kKeysPage};
  return OpenRouterProvider::metadata()
      .with_setup(std::move(setup))
      .with_setup_steps({std::string("Go to ") + kKeysPage, "Click 'Create' or use an existing API key",
                         "Copy the key and paste it above"});
}

OpenRouterProvider::OpenRouterProvider(ApiClient api_client, std::optional<Parameters> configured_parameters,
                                       SessionIdSource session_id_source)
    : api_client_(std::move(api_client)),
      configured_parameters_(std::move(configured_parameters)),
      session_id_source_(std::move(session_id_source)) {}

ProviderResult<std::vector<std::string>> OpenRouterProvider::fetch_supported_models(
    const base::CancellationToken&) const {
  return std::vector<std::string>{};
}

ProviderResult<std::vector<std::string>> OpenRouterProvider::fetch_recommended_models(
    bool include_without_tool_support, const base::CancellationToken& token) const {
  // One attempt: a listing is asked for again by whoever refreshes it.
  auto sent = api_client_.request("api/v1/models").response_get(token);
  if (!sent) {
    return std::unexpected(ProviderError::request_failed(
        fmt::format("Failed to fetch models from OpenRouter API: {}", sent.error().full_message())));
  }
  const int status = sent->status;
  std::optional<std::string> content_type;
  if (auto named = sent->header("Content-Type")) content_type.emplace(*named);
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  if (body) body = decode_body_text(*body, content_type);
  return openrouter_models_from_reply(status, body, include_without_tool_support);
}

}  // namespace nuvex::providers
