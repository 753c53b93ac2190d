#include "providers/huggingface_auth.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "base/time_codec.hpp"
#include "net/http_error.hpp"
#include "providers/signin/browser_login.hpp"
#include "providers/signin/token_file.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers::huggingface_auth {

namespace {

using base::Json;
namespace codec = base::codec;

// Longer than any real token lives; keeps `now + expires_in` inside the clock.
constexpr std::int64_t kMaxExpiresIn = std::int64_t{100} * 366 * 24 * 3600;

const signin::BrowserLogin kLogin{
    .callback = {.port = kCallbackPort,
                 .path = "/oauth/huggingface/callback",
                 .verifier_length = 64,
                 .provider_word = "Hugging Face",
                 .wait_prefix = "Hugging Face ",
                 .foreign_state = oauth_callback::ForeignState::Refused,
                 .bind_word = "Hugging Face OAuth"},
    .log_target = "nuvex::providers::huggingface_auth",
    .in_progress = "Another Hugging Face OAuth flow is already in progress; please try again later",
    .open_prompt = "Please open this URL in your browser to authorize nuvex with Hugging Face:\n",
    .scope = "read-repos gated-repos inference-api",
};

signin::TokenEndpoint endpoint(std::string url, std::string client_id, std::chrono::milliseconds timeout) {
  return {.url = std::move(url),
          .client_id = std::move(client_id),
          .headers = {{"Accept", "application/json"}},
          .timeout = timeout};
}

base::Result<TokenResponse> token_response(base::Result<signin::TokenAnswer> answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->expires_in && (*answer->expires_in > kMaxExpiresIn || *answer->expires_in < -kMaxExpiresIn))
    return base::fail("error decoding response body: `expires_in` is out of range");
  return TokenResponse{std::move(answer->access_token), std::move(answer->refresh_token), answer->expires_in};
}

}  // namespace

std::string oauth_host() { return signin::host_setting("HUGGINGFACE_OAUTH_HOST", "https://huggingface.co"); }

base::Result<std::string> client_id() {
  return signin::client_setting("HUGGINGFACE_OAUTH_CLIENT_ID", "", "Hugging Face");
}

std::string redirect_uri() { return signin::redirect_uri(kLogin, kCallbackPort); }

HuggingFaceTokenData token_data_from_response_with_refresh_fallback(
    const TokenResponse& response, const std::optional<std::string>& fallback_refresh_token) {
  HuggingFaceTokenData out{.access_token = response.access_token,
                           .refresh_token = response.refresh_token ? response.refresh_token : fallback_refresh_token};
  if (response.expires_in)
    out.expires_at = std::chrono::system_clock::now() + std::chrono::seconds(*response.expires_in);
  return out;
}

constexpr auto kTokenFields =
    codec::record<HuggingFaceTokenData>(
        "HuggingFaceTokenData", codec::required("access_token", &HuggingFaceTokenData::access_token),
        codec::optional_null("refresh_token", &HuggingFaceTokenData::refresh_token),
        codec::optional_null("expires_at", &HuggingFaceTokenData::expires_at))
        .objects_only();

Json to_json(const HuggingFaceTokenData& record) { return codec::write(kTokenFields, record); }
base::Result<HuggingFaceTokenData> from_json(Json& v, base::Tag<HuggingFaceTokenData>) {
  return codec::read(kTokenFields, v);
}

base::Result<void> save_oauth_token_to_path(const std::filesystem::path& path, const HuggingFaceTokenData& record) {
  return signin::TokenFile<HuggingFaceTokenData>(path).save(record);
}

base::Result<void> save_oauth_token(const HuggingFaceTokenData& record) {
  return save_oauth_token_to_path(token_file_path(), record);
}

base::Result<std::optional<std::string>> hf_token_secret() {
  auto secret = config::Config::global().get_secret<std::string>("HF_TOKEN");
  if (secret) return std::optional<std::string>(std::move(*secret));
  if (secret.error().kind() == config::ConfigError::Kind::NotFound) return std::optional<std::string>();
  return std::unexpected(secret.error().into_error());
}

base::Result<std::optional<std::string>> refreshed_or_usable_oauth_token_from_path(
    const std::filesystem::path& path, const base::Result<std::string>& client_id, const std::string& token_endpoint,
    const base::CancellationToken& token) {
  auto stored = load_oauth_token_from_path(path);
  if (!stored) return std::optional<std::string>();
  if (!stored->expires_at || std::chrono::system_clock::now() < *stored->expires_at)
    return std::optional<std::string>(stored->access_token);
  if (!stored->refresh_token) return std::optional<std::string>();
  if (!client_id) return std::unexpected(client_id.error());
  // The renewal runs before a model request: a token endpoint that never
  // answers must not hold that request for ever.
  auto renewed = NUVEX_TRY(
      token_response(signin::refresh_grant(endpoint(token_endpoint, *client_id, LoginTimeouts{}.token_exchange),
                                           *stored->refresh_token, "Hugging Face token refresh failed", false, token)));
  const auto record = token_data_from_response_with_refresh_fallback(renewed, stored->refresh_token);
  NUVEX_TRY(save_oauth_token_to_path(path, record));
  return std::optional<std::string>(record.access_token);
}

base::Result<std::string> resolve_token_async_from_sources(const TokenSource& oauth, const TokenSource& secret) {
  auto signed_in = oauth();
  if (signed_in && *signed_in) return std::move(**signed_in);
  auto configured = secret();
  if (configured && *configured) return std::move(**configured);
  if (!configured) return std::unexpected(std::move(configured).error());
  if (!signed_in) return std::unexpected(std::move(signed_in).error());
  return base::fail("Hugging Face token is not configured. Sign in from Settings > Auth or configure HF_TOKEN.");
}

base::Result<std::string> resolve_token_async_with_provider_token(std::optional<std::string> provider_token,
                                                                  const base::CancellationToken& token) {
  if (provider_token) return std::move(*provider_token);
  return resolve_token_async_from_sources(
      [&] {
        return refreshed_or_usable_oauth_token_from_path(token_file_path(), client_id(), oauth_host() + "/oauth/token",
                                                         token);
      },
      hf_token_secret);
}

base::Result<HuggingFaceTokenData> perform_loopback_oauth_flow(const LoginTimeouts& timeouts,
                                                               const base::CancellationToken& token) {
  const auto resolve = [&]() -> base::Result<signin::Endpoints> {
    const std::string id = NUVEX_TRY(client_id());
    return signin::Endpoints{{oauth_host() + "/oauth/authorize", id},
                             endpoint(oauth_host() + "/oauth/token", id, timeouts.token_exchange)};
  };
  const auto got = NUVEX_TRY(signin::authorize(kLogin, resolve, timeouts.callback, token));
  auto answer = signin::exchange_code(got, "Hugging Face token exchange failed", false, token);
  if (!answer) {
    const auto* http = answer.error().find<net::HttpError>();
    if (http && http->timeout)
      return base::fail(fmt::format("Hugging Face token exchange timed out after {} ms", timeouts.token_exchange.count()));
  }
  return token_data_from_response_with_refresh_fallback(NUVEX_TRY(token_response(std::move(answer))), std::nullopt);
}

}  // namespace nuvex::providers::huggingface_auth
