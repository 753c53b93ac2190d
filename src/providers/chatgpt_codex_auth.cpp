#include "providers/chatgpt_codex_auth.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "platform/browser.hpp"
#include "providers/host_rule.hpp"
#include "providers/interactive_login.hpp"
#include "providers/token_file.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

#ifndef NUVEX_CHATGPT_CODEX_CLIENT_ID
#define NUVEX_CHATGPT_CODEX_CLIENT_ID ""
#endif

namespace nuvex::providers::chatgpt_codex {

namespace {

using base::Json;
using provider_types::ProviderError;
using provider_types::ProviderResult;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "nuvex::providers::chatgpt_codex";
constexpr auto kTokenRequestTimeout = 60s;
constexpr auto kKeySetRequestTimeout = 30s;
constexpr auto kRenewMargin = 60s;
// Nothing the vendor issues lives longer; keeps `now + expires_in` inside
// the clock.
constexpr std::int64_t kMaxExpiresIn = std::int64_t{400} * 24 * 3600;

// The process-wide login lock (tried, never waited for) and the kept key
// set, whose lock is held across the fetch so that first checks share one.
struct AuthState {
  std::mutex flow_lock;
  std::mutex jwks_lock;
  std::optional<jose::JwkSet> jwks;
};

AuthState& CHATGPT_CODEX_AUTH_STATE() {
  static AuthState state;
  return state;
}

std::optional<std::string> text_setting(const char* key) {
  auto value = config::Config::global().get_param<std::string>(key);
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

std::chrono::system_clock::time_point expiry_after(std::optional<std::int64_t> expires_in) {
  const std::int64_t seconds = std::min(expires_in.value_or(3600), kMaxExpiresIn);
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

bool is_invalid_grant(const std::string& body) {
  Json json = Json::parse(body, nullptr, false);
  if (!json.is_object()) return false;
  auto it = json.find("error");
  return it != json.end() && it->is_string() && *it == "invalid_grant";
}

base::Result<TokenResponse> token_request(const std::string& issuer,
                                          const std::vector<std::pair<std::string, std::string>>& fields, const char* failure_word,
                                          const base::CancellationToken& token) {
  net::HttpRequest request{
      .method = "POST",
      .url = issuer + "/oauth/token",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = net::form_query(fields),
      .timeout = kTokenRequestTimeout,
  };
  auto response = net::HttpClient().send(request, token);
  if (!response)
    return std::unexpected(base::Error::of(TokenRequestFailure::Transient, response.error().full_message()));
  if (response->status < 200 || response->status > 299) {
    const bool refused =
        response->status == 401 || response->status == 403 || is_invalid_grant(response->body);
    return std::unexpected(base::Error::of(
        refused ? TokenRequestFailure::Refused : TokenRequestFailure::Transient,
        fmt::format("{} ({} {}): {}", failure_word, response->status, net::reason_phrase(response->status),
                    response->body)));
  }
  auto decoded = read_token_response(response->body);
  if (!decoded) return std::unexpected(base::Error::of(TokenRequestFailure::Transient, decoded.error().message()));
  return decoded;
}

base::Result<std::string> get_text(const std::string& url, const base::CancellationToken& token) {
  auto response = net::HttpClient().send({.url = url, .timeout = kKeySetRequestTimeout}, token);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status >= 400 && response->status <= 599)
    return base::fail(fmt::format("{} answered {} {}", url, response->status, net::reason_phrase(response->status)));
  return std::move(response->body);
}

base::Result<jose::JwkSet> fetch_jwks_for(const std::string& issuer, const base::CancellationToken& token) {
  const auto discovery = NUVEX_TRY(get_text(issuer + "/.well-known/openid-configuration", token));
  Json json = Json::parse(discovery, nullptr, false);
  auto uri = json.is_object() ? json.find("jwks_uri") : json.end();
  if (!json.is_object() || uri == json.end() || !uri->is_string())
    return base::fail("discovery document has no `jwks_uri`");
  return jose::parse_jwks(NUVEX_TRY(get_text(uri->get<std::string>(), token)));
}

std::optional<std::string> account_id_of(const JwtClaims& claims) {
  if (claims.chatgpt_account_id) return claims.chatgpt_account_id;
  if (claims.auth_chatgpt_account_id) return claims.auth_chatgpt_account_id;
  if (claims.organization_ids && !claims.organization_ids->empty()) return claims.organization_ids->front();
  return std::nullopt;
}

base::Result<void> check_host(const std::string& url, const char* setting) {
  return require_https_unless_loopback(url, setting);
}

}  // namespace

base::Result<TokenResponse> read_token_response(std::string_view body) {
  const auto decoding = [](std::string detail) {
    return base::fail("error decoding response body: " + std::move(detail));
  };
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return decoding("expected a JSON object");
  bool bad = false;
  TokenResponse out;
  auto access = optional_text(json, "access_token", bad);
  auto refresh = optional_text(json, "refresh_token", bad);
  out.id_token = optional_text(json, "id_token", bad);
  if (bad) return decoding("invalid type: expected a string");
  if (!access) return decoding("missing field `access_token`");
  if (!refresh) return decoding("missing field `refresh_token`");
  out.access_token = std::move(*access);
  out.refresh_token = std::move(*refresh);
  if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      return decoding("invalid type for `expires_in`, expected a signed 64-bit integer");
    out.expires_in = it->get<std::int64_t>();
  }
  return out;
}

std::optional<JwtClaims> read_claims(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  bool bad = false;
  JwtClaims out;
  out.chatgpt_account_id = optional_text(payload, "chatgpt_account_id", bad);
  if (auto it = payload.find(CHATGPT_AUTH_CLAIM); it != payload.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    out.auth_chatgpt_account_id = optional_text(*it, "chatgpt_account_id", bad);
  }
  if (auto it = payload.find("organizations"); it != payload.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    out.organization_ids.emplace();
    for (const auto& org : *it) {
      auto id = org.is_object() ? org.find("id") : org.end();
      if (!org.is_object() || id == org.end() || !id->is_string()) return std::nullopt;
      out.organization_ids->push_back(id->get<std::string>());
    }
  }
  if (bad) return std::nullopt;
  return out;
}

TokenCache TokenCache::create() { return TokenCache(prepared_token_file(kTokenFile)); }

std::optional<TokenData> TokenCache::load() const {
  auto json = read_json_object(path_);
  if (!json) return std::nullopt;
  auto grant = read_oauth_grant(*json);
  bool bad = false;
  auto account = optional_text(*json, "account_id", bad);
  if (!grant || bad) return std::nullopt;
  return TokenData{std::move(grant->access_token), std::move(grant->refresh_token), std::move(grant->id_token),
                   grant->expires_at, std::move(account)};
}

base::Result<void> TokenCache::save(const TokenData& record) const {
  Json json = oauth_grant_json({record.access_token, record.refresh_token, record.id_token, record.expires_at});
  json["account_id"] = record.account_id ? Json(*record.account_id) : Json(nullptr);
  return write_token_file(path_, json);
}

void TokenCache::clear() const { (void)remove_file_if_present(path_); }

base::Result<std::string> issuer() {
  std::string out = text_setting("CHATGPT_CODEX_AUTH_HOST").value_or(kDefaultIssuer);
  while (out.ends_with('/')) out.pop_back();
  NUVEX_TRY(check_host(out, "CHATGPT_CODEX_AUTH_HOST"));
  return out;
}

base::Result<std::string> client_id() {
  std::string out = text_setting("CHATGPT_CODEX_CLIENT_ID").value_or(NUVEX_CHATGPT_CODEX_CLIENT_ID);
  if (out.empty())
    return base::fail(fmt::format("{} sign-in is not set up in this build: set CHATGPT_CODEX_CLIENT_ID", kDisplayName));
  return out;
}

std::string redirect_uri() { return fmt::format("http://localhost:{}/auth/callback", CHATGPT_OAUTH_PORT); }

std::string build_authorize_url(const std::string& issuer, const std::string& client_id,
                                const std::string& redirect_uri, const oauth_callback::PkcePair& pkce,
                                const std::string& state) {
  return issuer + "/oauth/authorize?" +
         net::form_query({{"response_type", "code"},
                          {"client_id", client_id},
                          {"redirect_uri", redirect_uri},
                          {"scope", "openid profile email offline_access"},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"},
                          {"id_token_add_organizations", "true"},
                          {"codex_cli_simplified_flow", "true"},
                          {"state", state},
                          {"originator", "nuvex"}});
}

base::Result<TokenResponse> exchange_code_for_tokens_with_issuer(const std::string& issuer,
                                                                 const std::string& client_id, const std::string& code,
                                                                 const std::string& redirect_uri,
                                                                 const std::string& verifier,
                                                                 const base::CancellationToken& token) {
  return token_request(issuer,
                       {{"grant_type", "authorization_code"},
                        {"code", code},
                        {"redirect_uri", redirect_uri},
                        {"client_id", client_id},
                        {"code_verifier", verifier}},
                       "Token exchange failed", token);
}

base::Result<TokenResponse> refresh_access_token_with_issuer(const std::string& issuer, const std::string& client_id,
                                                             const std::string& refresh_token,
                                                             const base::CancellationToken& token) {
  return token_request(issuer,
                       {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}},
                       "Token refresh failed", token);
}

base::Result<jose::JwkSet> get_jwks(bool refetch, const base::CancellationToken& token) {
  auto& state = CHATGPT_CODEX_AUTH_STATE();
  std::lock_guard lk(state.jwks_lock);
  if (state.jwks && !refetch) return *state.jwks;
  auto fetched = fetch_jwks_for(NUVEX_TRY(issuer()), token);
  if (!fetched) return std::unexpected(std::move(fetched).error());
  state.jwks = *fetched;
  return std::move(*fetched);
}

std::optional<JwtClaims> parse_jwt_claims_unverified(const std::string& token) {
  auto payload = jose::unverified_payload(token);
  if (!payload) return std::nullopt;
  return read_claims(*payload);
}

base::Result<std::optional<JwtClaims>> parse_jwt_claims(const std::string& token,
                                                        const base::CancellationToken& cancel) {
  // Not a signed token at all: nothing to trust or to refuse.
  if (!jose::unverified_payload(token)) return std::optional<JwtClaims>();
  auto keys = get_jwks(false, cancel);
  if (!keys) {
    base::log::write(kLogTarget, base::log::Level::Warn,
                     "ChatGPT signing keys could not be fetched; reading token claims unverified: " +
                         keys.error().full_message());
    return parse_jwt_claims_unverified(token);
  }
  const auto now = std::chrono::system_clock::now();
  auto payload = jose::verify_compact(token, *keys, now);
  if (!payload && payload.error().find<jose::JwsFailure>() &&
      *payload.error().find<jose::JwsFailure>() == jose::JwsFailure::UnknownKey) {
    // The vendor may have rotated its keys since the set was kept.
    if (auto fresh = get_jwks(true, cancel); fresh) payload = jose::verify_compact(token, *fresh, now);
  }
  if (payload) return read_claims(*payload);
  const auto* kind = payload.error().find<jose::JwsFailure>();
  if (kind && (*kind == jose::JwsFailure::Expired || *kind == jose::JwsFailure::Malformed))
    return std::optional<JwtClaims>();
  return base::fail("ChatGPT token failed signature verification: " + payload.error().message());
}

base::Result<std::optional<std::string>> extract_account_id(const TokenData& record,
                                                            const base::CancellationToken& cancel) {
  if (record.id_token) {
    auto claims = NUVEX_TRY(parse_jwt_claims(*record.id_token, cancel));
    if (claims)
      if (auto id = account_id_of(*claims)) return id;
  }
  auto claims = NUVEX_TRY(parse_jwt_claims(record.access_token, cancel));
  if (claims) return account_id_of(*claims);
  return std::optional<std::string>();
}

base::Result<TokenData> perform_oauth_flow(const LoginTimeouts& timeouts, const base::CancellationToken& token) {
  auto& auth = CHATGPT_CODEX_AUTH_STATE();
  std::unique_lock lock(auth.flow_lock, std::try_to_lock);
  if (!lock.owns_lock()) return base::fail(kInProgressText);
  const std::string host = NUVEX_TRY(issuer());
  const std::string client = NUVEX_TRY(client_id());

  static constexpr oauth_callback::CallbackConfig kConfig{
      .port = CHATGPT_OAUTH_PORT,
      .path = "/auth/callback",
      .verifier_length = 43,
      .provider_word = "ChatGPT",
      .wait_prefix = "",
      .bind_failure = +[](std::string_view address, std::uint16_t port, const base::Error& error) {
        const auto* code = error.find<std::error_code>();
        if (code && *code == std::errc::address_in_use)
          return fmt::format(
              "OAuth callback server failed to bind to {}: port {} is already in use. Please stop the process using "
              "this port and try again.",
              address, port);
        return fmt::format("OAuth callback server failed to bind to {}: {}", address, error.message());
      },
  };
  const auto pkce = oauth_callback::generate_pkce(kConfig.verifier_length);
  const std::string state = oauth_callback::generate_state();
  const std::string redirect = redirect_uri();
  const std::string url = build_authorize_url(host, client, redirect, pkce, state);

  auto [sender, receiver] = base::oneshot<oauth_callback::CallbackOutcome>();
  auto slot = std::make_shared<oauth_callback::CallbackSlot>();
  slot->sender.emplace(std::move(sender));
  auto server = oauth_callback::CallbackServer::spawn(kConfig, oauth_callback::oauth_callback_router(kConfig, state, slot));
  if (!server) return std::unexpected(std::move(server).error());
  slot.reset();

  const bool opened = platform::is_web_url(url) && platform::open_browser(url).has_value();
  if (!opened) base::log::write(kLogTarget, base::log::Level::Info, "Please open this URL in your browser:\n" + url);

  auto code = oauth_callback::wait_for_oauth_code(kConfig, receiver, timeouts.callback, token);
  server->abort();
  if (!code) return std::unexpected(std::move(code).error());

  auto answer = NUVEX_TRY(exchange_code_for_tokens_with_issuer(host, client, *code, redirect, pkce.verifier, token));
  TokenData record{std::move(answer.access_token), std::move(answer.refresh_token), std::move(answer.id_token),
                   expiry_after(answer.expires_in), std::nullopt};
  record.account_id = NUVEX_TRY(extract_account_id(record, token));
  return record;
}

ProviderError not_signed_in() {
  return ProviderError::authentication(fmt::format(
      "{} is not signed in. Run `nuvex configure` to sign in, then try again.", kDisplayName));
}

ProviderResult<TokenData> get_valid_token(const TokenCache& cache, const LoginTimeouts& timeouts,
                                          const base::CancellationToken& token) {
  const auto login = [&]() -> ProviderResult<TokenData> {
    if (!interactive_login_allowed()) return std::unexpected(not_signed_in());
    base::log::write(kLogTarget, base::log::Level::Info, "Starting OAuth flow for ChatGPT Codex");
    auto record = perform_oauth_flow(timeouts, token);
    if (!record) return std::unexpected(ProviderError::authentication(record.error().full_message()));
    if (auto saved = cache.save(*record); !saved)
      return std::unexpected(ProviderError::authentication(saved.error().full_message()));
    return std::move(*record);
  };

  auto stored = cache.load();
  if (!stored) return login();
  const auto now = std::chrono::system_clock::now();
  if (stored->expires_at > now + kRenewMargin) return std::move(*stored);

  base::log::write(kLogTarget, base::log::Level::Debug, "Token expired, attempting refresh");
  auto host = issuer();
  auto client = client_id();
  if (!host || !client)
    return std::unexpected(ProviderError::authentication((host ? client.error() : host.error()).message()));
  auto renewed = refresh_access_token_with_issuer(*host, *client, stored->refresh_token, token);
  if (!renewed) {
    const auto* kind = renewed.error().find<TokenRequestFailure>();
    if (kind && *kind == TokenRequestFailure::Refused) {
      base::log::write(kLogTarget, base::log::Level::Warn,
                       "Token refresh failed, will re-authenticate: " + renewed.error().message());
      cache.clear();
      return login();
    }
    // The login may still be good: keep it, and use the token while it lasts.
    base::log::write(kLogTarget, base::log::Level::Warn, "Token refresh failed, keeping the stored login: " +
                                                             renewed.error().message());
    if (stored->expires_at > now) return std::move(*stored);
    return std::unexpected(ProviderError::network_error("ChatGPT token refresh failed: " + renewed.error().message()));
  }
  TokenData record = *stored;
  record.access_token = std::move(renewed->access_token);
  record.refresh_token = std::move(renewed->refresh_token);
  if (renewed->id_token) record.id_token = std::move(renewed->id_token);
  record.expires_at = expiry_after(renewed->expires_in);
  if (!record.account_id) {
    auto account = extract_account_id(record, token);
    if (!account) return std::unexpected(ProviderError::authentication(account.error().message()));
    record.account_id = std::move(*account);
  }
  if (auto saved = cache.save(record); !saved)
    return std::unexpected(ProviderError::authentication(saved.error().full_message()));
  base::log::write(kLogTarget, base::log::Level::Info, "Token refreshed successfully");
  return record;
}

}  // namespace nuvex::providers::chatgpt_codex
