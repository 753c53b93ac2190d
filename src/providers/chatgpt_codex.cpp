#include "providers/chatgpt_codex.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "net/http_client.hpp"
#include "provider_types/formats/openai_responses_stream.hpp"
#include "provider_types/retry.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/codex_request.hpp"
#include "providers/host_rule.hpp"
#include "providers/http_status.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;
using namespace std::chrono_literals;

constexpr const char* kName = "chatgpt_codex";
constexpr const char* kDefaultHost = "https://chatgpt.com";
constexpr auto kConnectTimeout = 30s;
constexpr auto kRequestTimeout = 600s;

bool has_control_character(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

ProviderResult<net::StreamingResponse> post_streaming(const chatgpt_codex::TokenCache& cache,
                                                      const std::string& body, const base::CancellationToken& token) {
  auto tokens = NUVEX_TRY(chatgpt_codex::get_valid_token(cache, {}, token));
  auto base = chatgpt_codex::codex_base_url();
  if (!base) return std::unexpected(ProviderError::execution_error(base.error().message()));
  net::HttpRequest request{
      .method = "POST",
      .url = *base + "/responses",
      .headers = {{"Authorization", "Bearer " + tokens.access_token}, {"Content-Type", "application/json"}},
      .body = body,
      .connect_timeout = kConnectTimeout,
      .origin_bound_headers = {"chatgpt-account-id"},
  };
  if (tokens.account_id) {
    if (has_control_character(*tokens.account_id))
      return std::unexpected(ProviderError::execution_error("failed to parse header value"));
    request.headers.emplace_back("chatgpt-account-id", *tokens.account_id);
  }
  if (auto hooked = session_context::session_id_request_builder()->apply(request); !hooked)
    return std::unexpected(ProviderError::execution_error(hooked.error().message()));
  const net::HttpClient client;
  auto response = NUVEX_TRY(http_status::send_bounded(client, request, kRequestTimeout, token));
  return handle_status_with_limit(std::move(response), kDefaultBodyLimit, token);
}

}  // namespace

base::Result<std::string> chatgpt_codex::codex_base_url() {
  auto host = config::Config::global().get_param<std::string>("CHATGPT_CODEX_HOST");
  std::string out = host && !host->empty() ? std::move(*host) : std::string(kDefaultHost);
  while (out.ends_with('/')) out.pop_back();
  NUVEX_TRY(require_https_unless_loopback(out, "CHATGPT_CODEX_HOST"));
  return out + "/backend-api/codex";
}

provider_types::ProviderMetadata ChatGptCodexProvider::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::OauthDeviceCode,
      .docs_url = "https://chatgpt.com",
      .native_connect_query = "ChatGPT Codex",
      .setup_capabilities = {.auth = true},
  };
  return provider_types::ProviderMetadata(
             kName, chatgpt_codex::kDisplayName,
             "Use your ChatGPT Plus/Pro subscription for GPT-5 Codex models via OAuth", "gpt-5.5",
             {"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.6", "gpt-5.5", "gpt-5.4"},
             "https://openai.com/chatgpt/overview/",
             {provider_types::ConfigKey::new_oauth("CHATGPT_CODEX_TOKEN", true, true, std::nullopt)})
      .with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> ChatGptCodexProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig>) {
  return std::make_shared<ChatGptCodexProvider>(chatgpt_codex::TokenCache::create());
}

base::Result<void> ChatGptCodexProvider::cleanup() {
  chatgpt_codex::TokenCache(config_file(chatgpt_codex::kTokenFile)).clear();
  return {};
}

ProviderResult<provider_types::MessageStream> ChatGptCodexProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const base::CancellationToken& token) const {
  auto built = chatgpt_codex::create_codex_request(model_config, system, messages, tools);
  if (!built) return std::unexpected(ProviderError::execution_error(built.error().message()));
  (*built)["stream"] = true;
  const std::string body = base::to_compact(*built);
  auto response = NUVEX_TRY(provider_types::ProviderRetry::with_retry(
      *this, [&] { return post_streaming(cache_, body, token); }, token));
  return provider_types::MessageStream(
      [decoded = formats::responses_api_to_streaming_message(std::move(response.body)), ended = false](
          const base::CancellationToken& t) mutable -> std::optional<provider_types::MessageStreamItem> {
        if (ended) return std::nullopt;
        auto item = decoded.next(t);
        if (!item) return std::nullopt;
        if (!*item) {
          ended = true;
          return std::unexpected(ProviderError::from_stream_error(item->error()));
        }
        return provider_types::MessageStreamItem(std::move(**item));
      });
}

provider_types::retry::RetryConfig ChatGptCodexProvider::retry_config() const {
  return {.request_failed_is_final = true};
}

ProviderResult<std::vector<std::string>> ChatGptCodexProvider::fetch_supported_models(
    const base::CancellationToken&) const {
  std::vector<std::string> names;
  for (const auto& model : metadata().known_models) names.push_back(model.name);
  return names;
}

ProviderResult<void> ChatGptCodexProvider::configure_oauth(const base::CancellationToken& token) const {
  auto record = chatgpt_codex::perform_oauth_flow({}, token);
  if (record) {
    if (auto saved = cache_.save(*record); saved) return {};
    else
      return std::unexpected(ProviderError::authentication("OAuth flow failed: " + saved.error().message()));
  }
  return std::unexpected(ProviderError::authentication("OAuth flow failed: " + record.error().message()));
}

bool chatgpt_codex::has_cached_token() { return TokenCache(config_file(kTokenFile)).has_token(); }

inventory_identity::InventoryRegistration chatgpt_codex_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  return with_default_identity(make_configured_test(providers::chatgpt_codex::has_cached_token), false);
}

}  // namespace nuvex::providers
