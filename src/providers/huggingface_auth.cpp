#include "providers/huggingface_auth.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "platform/browser.hpp"
#include "providers/token_file.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers::huggingface_auth {

namespace {

using base::Json;

constexpr std::string_view kLogTarget = "nuvex::providers::huggingface_auth";

// Held for the whole of one sign-in; tried, never waited for.
constinit std::mutex HUGGINGFACE_OAUTH_MUTEX;

// Longer than any real token lives; keeps `now + expires_in` inside the clock.
constexpr std::int64_t kMaxExpiresIn = std::int64_t{100} * 366 * 24 * 3600;

std::string bind_failure(std::string_view address, std::uint16_t port, const base::Error& error) {
  const auto* code = error.find<std::error_code>();
  if (code && *code == std::errc::address_in_use)
    return fmt::format("Hugging Face OAuth callback server failed to bind to {}: port {} is already in use", address,
                       port);
  return fmt::format("Hugging Face OAuth callback server failed to bind to {}: {}", address, error.message());
}

base::Result<TokenResponse> read_token_response(const std::string& body) {
  const auto decoding = [](std::string detail) {
    return base::fail("error decoding response body: " + std::move(detail));
  };
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return decoding("expected a JSON object");
  TokenResponse out;
  const auto access = json.find("access_token");
  if (access == json.end()) return decoding("missing field `access_token`");
  if (!access->is_string()) return decoding("invalid type for `access_token`, expected a string");
  out.access_token = access->get<std::string>();
  if (auto it = json.find("refresh_token"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return decoding("invalid type for `refresh_token`, expected a string");
    out.refresh_token = it->get<std::string>();
  }
  if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      return decoding("invalid type for `expires_in`, expected a signed 64-bit integer");
    const auto seconds = it->get<std::int64_t>();
    if (seconds > kMaxExpiresIn || seconds < -kMaxExpiresIn) return decoding("`expires_in` is out of range");
    out.expires_in = seconds;
  }
  return out;
}

}  // namespace

PkcePair generate_pkce() { return oauth_callback::generate_pkce(callback_config().verifier_length); }

std::string generate_state() { return oauth_callback::generate_state(); }

const oauth_callback::CallbackConfig& callback_config() {
  static constexpr oauth_callback::CallbackConfig kConfig{
      .port = kCallbackPort,
      .path = kCallbackPath,
      .verifier_length = 64,
      .provider_word = "Hugging Face",
      .wait_prefix = "Hugging Face ",
      .bind_failure = &bind_failure,
      .foreign_state = oauth_callback::ForeignState::Refused,
  };
  return kConfig;
}

std::string oauth_host() {
  auto host = config::Config::global().get_param<std::string>("HUGGINGFACE_OAUTH_HOST");
  std::string out = host && !host->empty() ? std::move(*host) : std::string(kDefaultOAuthHost);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::string redirect_uri() { return fmt::format("http://127.0.0.1:{}{}", kCallbackPort, kCallbackPath); }

base::Result<std::string> build_authorize_url(const std::string& client_id, const PkcePair& pkce,
                                              const std::string& state) {
  return oauth_host() + "/oauth/authorize?" +
         net::form_query({{"response_type", "code"},
                          {"client_id", client_id},
                          {"redirect_uri", redirect_uri()},
                          {"scope", kScope},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"},
                          {"state", state}});
}

base::Result<TokenResponse> exchange_code_for_tokens(const std::string& client_id, const std::string& code,
                                                     const std::string& verifier, std::chrono::milliseconds timeout,
                                                     const base::CancellationToken& token) {
  net::HttpRequest request{
      .method = "POST",
      .url = oauth_host() + "/oauth/token",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = net::form_query({{"grant_type", "authorization_code"},
                               {"code", code},
                               {"redirect_uri", redirect_uri()},
                               {"client_id", client_id},
                               {"code_verifier", verifier}}),
      .timeout = timeout,
  };
  auto response = net::HttpClient().send(request, token);
  if (!response) {
    const auto* http = response.error().find<net::HttpError>();
    if (http && http->timeout)
      return base::fail(fmt::format("Hugging Face token exchange timed out after {} ms", timeout.count()));
    return std::unexpected(std::move(response).error());
  }
  if (response->status < 200 || response->status > 299)
    return base::fail(fmt::format("Hugging Face token exchange failed ({} {}): {}", response->status,
                                  net::reason_phrase(response->status), response->body));
  return read_token_response(response->body);
}

HuggingFaceTokenData token_data_from_response_with_refresh_fallback(
    const TokenResponse& response, const std::optional<std::string>& fallback_refresh_token) {
  HuggingFaceTokenData out{.access_token = response.access_token,
                           .refresh_token = response.refresh_token ? response.refresh_token : fallback_refresh_token};
  if (response.expires_in)
    out.expires_at = std::chrono::system_clock::now() + std::chrono::seconds(*response.expires_in);
  return out;
}

base::Result<void> save_oauth_token_to_path(const std::filesystem::path& path, const HuggingFaceTokenData& record) {
  Json json = Json::object();
  json["access_token"] = record.access_token;
  json["refresh_token"] = record.refresh_token ? Json(*record.refresh_token) : Json(nullptr);
  json["expires_at"] = record.expires_at ? Json(token_file_instant(*record.expires_at)) : Json(nullptr);
  return write_token_file(path, json);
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
    const std::filesystem::path& path, const std::string& client_id, const std::string& token_endpoint,
    const base::CancellationToken& token) {
  auto stored = load_oauth_token_from_path(path);
  if (!stored) return std::optional<std::string>();
  if (!stored->expires_at || std::chrono::system_clock::now() < *stored->expires_at)
    return std::optional<std::string>(stored->access_token);
  if (!stored->refresh_token) return std::optional<std::string>();

  net::HttpRequest request{
      .method = "POST",
      .url = token_endpoint,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = net::form_query(
          {{"grant_type", "refresh_token"}, {"refresh_token", *stored->refresh_token}, {"client_id", client_id}}),
      // The renewal runs before a model request: a token endpoint that never
      // answers must not hold that request for ever.
      .timeout = LoginTimeouts{}.token_exchange,
  };
  auto response = net::HttpClient().send(request, token);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status < 200 || response->status > 299)
    return base::fail(fmt::format("Hugging Face token refresh failed ({} {}): {}", response->status,
                                  net::reason_phrase(response->status), response->body));
  auto renewed = read_token_response(response->body);
  if (!renewed) return std::unexpected(std::move(renewed).error());
  const auto record = token_data_from_response_with_refresh_fallback(*renewed, stored->refresh_token);
  if (auto saved = save_oauth_token_to_path(path, record); !saved) return std::unexpected(std::move(saved).error());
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
        return refreshed_or_usable_oauth_token_from_path(token_file_path(), kClientId, oauth_host() + "/oauth/token",
                                                         token);
      },
      hf_token_secret);
}

base::Result<HuggingFaceTokenData> perform_loopback_oauth_flow(const LoginTimeouts& timeouts,
                                                               const base::CancellationToken& token) {
  std::unique_lock lock(HUGGINGFACE_OAUTH_MUTEX, std::try_to_lock);
  if (!lock.owns_lock()) return base::fail(kInProgressText);

  const auto& config = callback_config();
  const PkcePair pkce = generate_pkce();
  const std::string state = generate_state();
  auto url = build_authorize_url(kClientId, pkce, state);
  if (!url) return std::unexpected(std::move(url).error());

  auto [sender, receiver] = base::oneshot<oauth_callback::CallbackOutcome>();
  auto slot = std::make_shared<oauth_callback::CallbackSlot>();
  slot->sender.emplace(std::move(sender));
  auto server = oauth_callback::CallbackServer::spawn(config, oauth_callback::oauth_callback_router(config, state, slot));
  if (!server) return std::unexpected(std::move(server).error());
  // The route holds the only other reference: once the server is gone, the
  // sender goes with it and the wait sees the channel closed.
  slot.reset();

  // A host setting with another scheme is not handed to the browser; the
  // user sees the address and decides.
  const bool opened = platform::is_web_url(*url) && platform::open_browser(*url).has_value();
  if (!opened)
    base::log::write(kLogTarget, base::log::Level::Info,
                     "Please open this URL in your browser to authorize nuvex with Hugging Face:\n" + *url);

  auto code = oauth_callback::wait_for_oauth_code(config, receiver, timeouts.callback, token);
  server->abort();
  if (!code) return std::unexpected(std::move(code).error());

  auto response = exchange_code_for_tokens(kClientId, *code, pkce.verifier, timeouts.token_exchange, token);
  if (!response) return std::unexpected(std::move(response).error());
  return token_data_from_response_with_refresh_fallback(*response, std::nullopt);
}

}  // namespace nuvex::providers::huggingface_auth
