#include "providers/xai_oauth_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "platform/browser.hpp"
#include "providers/host_rule.hpp"
#include "providers/oauth_device_flow.hpp"
#include "providers/token_file.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

#ifndef NUVEX_XAI_CLIENT_ID
#define NUVEX_XAI_CLIENT_ID ""
#endif

namespace nuvex::providers::xai_oauth {

namespace {

using base::Json;
using provider_types::ProviderError;
using provider_types::ProviderResult;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr std::string_view kLogTarget = "nuvex::providers::xai_oauth";
constexpr auto kRefreshMargin = 120s;
constexpr auto kTokenRequestTimeout = 60s;
// Nothing the vendor issues lives longer; keeps `now + expires_in` inside
// the clock.
constexpr std::int64_t kMaxExpiresIn = std::int64_t{400} * 24 * 3600;
// A device code is confirmed by a person within minutes; these bounds keep
// the deadline and the waits on the clock whatever the answer says.
constexpr std::uint64_t kMaxDeviceCodeLife = 3600;
constexpr std::uint64_t kMaxPollInterval = 60;
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// One loopback login at a time (tried, never waited for) and one refresh at
// a time for every provider of the process.
struct XaiAuthState {
  std::mutex flow_lock;
  std::mutex refresh_lock;
};

XaiAuthState& XAI_AUTH_STATE() {
  static XaiAuthState state;
  return state;
}

std::optional<std::string> text_setting(const char* key) {
  auto value = config::Config::global().get_param<std::string>(key);
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

base::Error decoding(std::string detail) { return base::Error("error decoding response body: " + std::move(detail)); }

// An unsigned number of seconds, absent when missing or null.
base::Result<std::optional<std::uint64_t>> read_seconds(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned())
    return std::unexpected(decoding(fmt::format("invalid type for `{}`, expected an unsigned integer", key)));
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

std::string status_text(int status) { return fmt::format("{} {}", status, net::reason_phrase(status)); }

bool is_success(int status) { return status >= 200 && status <= 299; }

net::HttpRequest form_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
  return {
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = net::form_query(fields),
      .timeout = kTokenRequestTimeout,
  };
}

// The settings a login needs, checked before anything is sent.
struct Endpoints {
  std::string host;
  std::string client;
  std::string token_url() const { return host + "/oauth2/token"; }
};

base::Result<Endpoints> endpoints() {
  auto host = NUVEX_TRY(auth_host());
  auto client = NUVEX_TRY(client_id());
  return Endpoints{std::move(host), std::move(client)};
}

base::Result<TokenData> exchange_code_for_tokens(const Endpoints& at, const std::string& code,
                                                 const std::string& verifier, const base::CancellationToken& token) {
  auto response = NUVEX_TRY(net::HttpClient().send(form_post(at.token_url(), {{"grant_type", "authorization_code"},
                                                                              {"code", code},
                                                                              {"redirect_uri", redirect_uri()},
                                                                              {"client_id", at.client},
                                                                              {"code_verifier", verifier}}),
                                                   token));
  if (!is_success(response.status))
    return base::fail(fmt::format("xAI token exchange failed ({}): {}", status_text(response.status), response.body));
  return token_data_from_response(NUVEX_TRY(read_token_response(response.body)));
}

std::string bind_failure(std::string_view address, std::uint16_t port, const base::Error& error) {
  const auto* code = error.find<std::error_code>();
  if (code && *code == std::errc::address_in_use)
    return fmt::format(
        "xAI OAuth callback server failed to bind to {}: port {} is already in use (likely another OAuth client like "
        "Grok-CLI is bound to the same port). Stop the process using this port and try again, or use the "
        "device-code flow.",
        address, port);
  return fmt::format("xAI OAuth callback server failed to bind to {}: {}", address, error.message());
}

constexpr oauth_callback::CallbackConfig kCallback{
    .port = XAI_OAUTH_PORT,
    .path = "/callback",
    .verifier_length = 64,
    .provider_word = "xAI",
    .wait_prefix = "xAI ",
    .bind_failure = bind_failure,
};

void show_device_code(const DeviceCodeResponse& answer) {
  const std::string& url = answer.verification_uri_complete.value_or(answer.verification_uri);
  base::log::write(kLogTarget, base::log::Level::Info,
                   "xAI device authorization: open " + url + " and enter code " + answer.user_code);
  // An ACP client has no terminal: it shows the code itself.
  if (oauth_device_flow::announce_device_code(answer.user_code, url,
                                              static_cast<std::uint64_t>(answer.expires_in.count())))
    return;
  // Standard error only: `nuvex acp` speaks its protocol on standard output.
  const std::string text = "\nTo authorize nuvex with xAI, open this URL in any browser:\n  " + url +
                           "\nand enter code: " + answer.user_code + "\n\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

base::Result<TokenResponse> read_token_response(std::string_view body) {
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected(decoding("expected a JSON object"));
  bool bad = false;
  TokenResponse out;
  auto access = optional_text(json, "access_token", bad);
  auto refresh = optional_text(json, "refresh_token", bad);
  out.id_token = optional_text(json, "id_token", bad);
  if (bad) return std::unexpected(decoding("invalid type: expected a string"));
  if (!access) return std::unexpected(decoding("missing field `access_token`"));
  if (!refresh) return std::unexpected(decoding("missing field `refresh_token`"));
  out.access_token = std::move(*access);
  out.refresh_token = std::move(*refresh);
  if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      return std::unexpected(decoding("invalid type for `expires_in`, expected a signed 64-bit integer"));
    out.expires_in = it->get<std::int64_t>();
  }
  return out;
}

base::Result<DeviceCodeResponse> read_device_code_response(std::string_view body) {
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected(decoding("expected a JSON object"));
  bool bad = false;
  DeviceCodeResponse out;
  auto device = optional_text(json, "device_code", bad);
  auto user = optional_text(json, "user_code", bad);
  auto uri = optional_text(json, "verification_uri", bad);
  out.verification_uri_complete = optional_text(json, "verification_uri_complete", bad);
  if (bad) return std::unexpected(decoding("invalid type: expected a string"));
  if (!device) return std::unexpected(decoding("missing field `device_code`"));
  if (!user) return std::unexpected(decoding("missing field `user_code`"));
  if (!uri) return std::unexpected(decoding("missing field `verification_uri`"));
  out.device_code = std::move(*device);
  out.user_code = std::move(*user);
  out.verification_uri = std::move(*uri);
  if (auto life = NUVEX_TRY(read_seconds(json, "expires_in")); life && *life)
    out.expires_in = std::chrono::seconds(std::min(*life, kMaxDeviceCodeLife));
  if (auto every = NUVEX_TRY(read_seconds(json, "interval")); every && *every)
    out.interval = std::chrono::seconds(std::min(*every, kMaxPollInterval));
  return out;
}

TokenCache TokenCache::create() { return TokenCache(prepared_token_file(kTokenFile)); }

std::optional<TokenData> TokenCache::load() const {
  auto json = read_json_object(path_);
  if (!json) return std::nullopt;
  auto grant = read_oauth_grant(*json);
  if (!grant) return std::nullopt;
  return TokenData{std::move(grant->access_token), std::move(grant->refresh_token), std::move(grant->id_token),
                   grant->expires_at};
}

base::Result<void> TokenCache::save(const TokenData& record) const {
  return write_token_file(
      path_, oauth_grant_json({record.access_token, record.refresh_token, record.id_token, record.expires_at}));
}

void TokenCache::clear() const { (void)remove_file_if_present(path_); }

base::Result<std::string> auth_host() {
  std::string out = text_setting("XAI_AUTH_HOST").value_or(kDefaultAuthHost);
  while (out.ends_with('/')) out.pop_back();
  NUVEX_TRY(require_https_unless_loopback(out, "XAI_AUTH_HOST"));
  return out;
}

base::Result<std::string> client_id() {
  std::string out = text_setting("XAI_CLIENT_ID").value_or(NUVEX_XAI_CLIENT_ID);
  if (out.empty()) return base::fail(fmt::format("{} sign-in is not set up in this build: set XAI_CLIENT_ID", kDisplayName));
  return out;
}

std::string redirect_uri() { return fmt::format("http://127.0.0.1:{}/callback", XAI_OAUTH_PORT); }

std::string build_authorize_url(const std::string& host, const std::string& client_id,
                                const oauth_callback::PkcePair& pkce, const std::string& state,
                                const std::string& nonce) {
  return host + "/oauth2/authorize?" +
         net::form_query({{"response_type", "code"},
                          {"client_id", client_id},
                          {"redirect_uri", redirect_uri()},
                          {"scope", XAI_SCOPES},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"},
                          {"state", state},
                          {"nonce", nonce},
                          {"plan", "generic"},
                          {"referrer", "nuvex"}});
}

ProviderError token_refresh_error(int status, std::string_view body) {
  std::string text = fmt::format("xAI token refresh failed ({}): {}", status_text(status), body);
  Json json = Json::parse(body, nullptr, false);
  if (json.is_object())
    if (auto it = json.find("error"); it != json.end() && it->is_string() && *it == "invalid_grant")
      return ProviderError::authentication(std::move(text));
  if (status == 429) return ProviderError::rate_limit_exceeded(std::move(text));
  if (status >= 500 && status <= 599) return ProviderError::server_error(std::move(text));
  return ProviderError::request_failed(std::move(text));
}

TokenData token_data_from_response(TokenResponse answer) {
  const std::int64_t seconds = std::min(answer.expires_in.value_or(3600), kMaxExpiresIn);
  return {std::move(answer.access_token), std::move(answer.refresh_token), std::move(answer.id_token),
          Clock::now() + std::chrono::seconds(std::max(seconds, -kMaxExpiresIn))};
}

base::Result<TokenData> perform_loopback_oauth_flow(const LoginTimeouts& timeouts, const base::CancellationToken& token) {
  std::unique_lock lock(XAI_AUTH_STATE().flow_lock, std::try_to_lock);
  if (!lock.owns_lock()) return base::fail(kInProgressText);
  const auto at = NUVEX_TRY(endpoints());

  const auto pkce = oauth_callback::generate_pkce(kCallback.verifier_length);
  const std::string state = oauth_callback::random_url_safe(32);
  const std::string nonce = oauth_callback::random_url_safe(32);
  const std::string url = build_authorize_url(at.host, at.client, pkce, state, nonce);

  auto [sender, receiver] = base::oneshot<oauth_callback::CallbackOutcome>();
  auto slot = std::make_shared<oauth_callback::CallbackSlot>();
  slot->sender.emplace(std::move(sender));
  auto server =
      NUVEX_TRY(oauth_callback::CallbackServer::spawn(kCallback, oauth_callback::oauth_callback_router(kCallback, state, slot)));
  slot.reset();

  const bool opened = platform::is_web_url(url) && platform::open_browser(url).has_value();
  if (!opened)
    base::log::write(kLogTarget, base::log::Level::Info,
                     "Please open this URL in your browser to authorize nuvex with xAI:\n" + url);

  auto code = oauth_callback::wait_for_oauth_code(kCallback, receiver, timeouts.callback, token);
  server.abort();
  if (!code) return std::unexpected(std::move(code).error());
  return exchange_code_for_tokens(at, *code, pkce.verifier, token);
}

base::Result<TokenData> perform_device_code_flow(const base::CancellationToken& token) {
  const auto at = NUVEX_TRY(endpoints());
  const net::HttpClient client;
  auto response = NUVEX_TRY(
      client.send(form_post(at.host + "/oauth2/device/code", {{"client_id", at.client}, {"scope", XAI_SCOPES}}), token));
  if (!is_success(response.status))
    return base::fail(
        fmt::format("xAI device code request failed ({}): {}", status_text(response.status), response.body));
  const auto answer = NUVEX_TRY(read_device_code_response(response.body));
  show_device_code(answer);

  const auto deadline = std::chrono::steady_clock::now() + answer.expires_in;
  auto interval = answer.interval;
  const net::HttpClient poller;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("xAI device authorization timed out");
    auto polled = NUVEX_TRY(poller.send(
        form_post(at.token_url(),
                  {{"grant_type", kDeviceGrant}, {"client_id", at.client}, {"device_code", answer.device_code}}),
        token));
    if (is_success(polled.status)) return token_data_from_response(NUVEX_TRY(read_token_response(polled.body)));
    Json json = Json::parse(polled.body, nullptr, false);
    bool ignored = false;
    const auto error = json.is_object() ? optional_text(json, "error", ignored) : std::nullopt;
    const auto description = json.is_object() ? optional_text(json, "error_description", ignored) : std::nullopt;
    if (error == "authorization_pending") {
    } else if (error == "slow_down") {
      interval = std::min(interval + 5s, std::chrono::seconds(kMaxPollInterval));
    } else if (error == "access_denied" || error == "authorization_denied") {
      return base::fail("xAI device authorization was denied");
    } else if (error == "expired_token") {
      return base::fail("xAI device code expired - please re-run nuvex configure");
    } else {
      return base::fail(fmt::format("xAI device token exchange failed ({}): {}", status_text(polled.status),
                                    description.value_or(error.value_or(""))));
    }
    if (!base::sleep_for(interval, token)) return std::unexpected(base::cancelled_error("xAI sign-in cancelled"));
  }
}

ProviderResult<void> configure_oauth(const TokenCache& cache, const LoginTimeouts& timeouts,
                                     const base::CancellationToken& token) {
  // The stored login is left alone until a new one replaces it: a sign-in
  // that fails, or is killed half way, signs nobody out.
  auto record = perform_loopback_oauth_flow(timeouts, token);
  if (!record && !token.is_cancelled()) {
    base::log::write(kLogTarget, base::log::Level::Warn,
                     "xAI loopback OAuth failed (" + record.error().message() + "); falling back to device-code flow");
    record = perform_device_code_flow(token);
  }
  if (record) {
    if (auto saved = cache.save(*record); saved) return {};
    else
      record = std::unexpected(std::move(saved).error());
  }
  return std::unexpected(ProviderError::authentication("xAI OAuth flow failed: " + record.error().message()));
}

ProviderResult<TokenData> XaiOAuthAuthProvider::get_valid_token(const base::CancellationToken& token) const {
  auto first = cache_.load();
  if (!first) return std::unexpected(ProviderError::not_configured());
  if (Clock::now() + kRefreshMargin < first->expires_at) return std::move(*first);

  std::lock_guard lock(XAI_AUTH_STATE().refresh_lock);
  // Another call may have renewed it while this one waited.
  TokenData record = std::move(*first);
  if (auto again = cache_.load()) {
    if (Clock::now() + kRefreshMargin < again->expires_at) return std::move(*again);
    record = std::move(*again);
  }
  base::log::write(kLogTarget, base::log::Level::Debug, "xAI access token expiring, attempting refresh");

  const auto refresh = [&]() -> ProviderResult<TokenData> {
    auto at = endpoints();
    if (!at) return std::unexpected(ProviderError::from_error(at.error()));
    auto response = net::HttpClient().send(
        form_post(at->token_url(),
                  {{"grant_type", "refresh_token"}, {"refresh_token", record.refresh_token}, {"client_id", at->client}}),
        token);
    if (!response) return std::unexpected(ProviderError::from_error(response.error()));
    if (!is_success(response->status)) return std::unexpected(token_refresh_error(response->status, response->body));
    auto answer = read_token_response(response->body);
    if (!answer) return std::unexpected(ProviderError::request_failed(answer.error().message()));
    TokenData renewed = record;
    const auto fresh = token_data_from_response(std::move(*answer));
    renewed.access_token = fresh.access_token;
    if (!fresh.refresh_token.empty()) renewed.refresh_token = fresh.refresh_token;
    if (fresh.id_token) renewed.id_token = fresh.id_token;
    renewed.expires_at = fresh.expires_at;
    if (auto saved = cache_.save(renewed); !saved) return std::unexpected(ProviderError::from_error(saved.error()));
    base::log::write(kLogTarget, base::log::Level::Info, "xAI access token refreshed");
    return renewed;
  };

  auto renewed = refresh();
  if (renewed) return renewed;
  if (renewed.error().kind() == ProviderError::Kind::Authentication) {
    base::log::write(kLogTarget, base::log::Level::Warn, "xAI token refresh rejected: " + renewed.error().display());
    cache_.clear();
    return renewed;
  }
  // The stored token still works inside the margin: the failure waits for
  // a later call.
  if (Clock::now() < record.expires_at) return record;
  return renewed;
}

ProviderResult<std::pair<std::string, std::string>> XaiOAuthAuthProvider::get_auth_header(
    const base::CancellationToken& token) const {
  auto record = NUVEX_TRY(get_valid_token(token));
  return std::pair<std::string, std::string>("Authorization", "Bearer " + record.access_token);
}

base::Result<std::pair<std::string, std::string>> SharedAuthProvider::get_auth_header(
    const base::CancellationToken& token) {
  auto header = auth_->get_auth_header(token);
  if (!header) return std::unexpected(header.error().into_error());
  return std::move(*header);
}

}  // namespace nuvex::providers::xai_oauth
