#include "providers/xai_oauth_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "net/form_query.hpp"
#include "net/http_client.hpp"
#include "net/sign_in_address.hpp"
#include "providers/host_rule.hpp"
#include "providers/oauth_device_flow.hpp"
#include "providers/signin/browser_login.hpp"
#include "term/terminal_text.hpp"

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
namespace codec = base::codec;

constexpr std::string_view kLogTarget = "nuvex::providers::xai_oauth";
constexpr auto kRefreshMargin = 120s;
// Nothing the vendor issues lives longer; keeps `now + expires_in` inside
// the clock.
constexpr auto kLongestLifetime = std::chrono::seconds(400LL * 24 * 3600);
// A device code is confirmed by a person within minutes; these bounds keep
// the deadline and the waits on the clock whatever the answer says.
constexpr std::uint64_t kMaxDeviceCodeLife = 3600;
constexpr std::uint64_t kMaxPollInterval = 60;
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// One refresh at a time for every provider of the process.
std::mutex& refresh_lock() {
  static std::mutex lock;
  return lock;
}

constexpr signin::FixedPair kAfterState[] = {{"plan", "generic"}, {"referrer", "nuvex"}};

const signin::BrowserLogin kLogin{
    .callback = {.port = XAI_OAUTH_PORT,
                 .path = "/callback",
                 .verifier_length = 64,
                 .provider_word = "xAI",
                 .wait_prefix = "xAI ",
                 .bind_word = "xAI OAuth",
                 .in_use_advice = " (likely another OAuth client like Grok-CLI is bound to the same port). Stop the "
                                  "process using this port and try again, or use the device-code flow."},
    .log_target = kLogTarget,
    .in_progress = "Another xAI OAuth flow is already in progress; please try again later",
    .open_prompt = "Please open this URL in your browser to authorize nuvex with xAI:\n",
    .scope = XAI_SCOPES,
    .after_state = kAfterState,
    .nonce = true,
};

base::Result<signin::Endpoints> endpoints() {
  const auto host = NUVEX_TRY(auth_host());
  auto client = NUVEX_TRY(client_id());
  return signin::Endpoints{
      {host + "/oauth2/authorize", client},
      {.url = host + "/oauth2/token", .client_id = client, .headers = {{"Accept", "application/json"}}}};
}

// The device authorization answer as it comes.
struct DeviceCodeRecord {
  std::string device_code, user_code, verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> expires_in, interval;
};

constexpr auto kDeviceCodeFields =
    codec::record<DeviceCodeRecord>(
        "DeviceCodeResponse", codec::required("device_code", &DeviceCodeRecord::device_code),
        codec::required("user_code", &DeviceCodeRecord::user_code),
        codec::required("verification_uri", &DeviceCodeRecord::verification_uri),
        codec::optional("verification_uri_complete", &DeviceCodeRecord::verification_uri_complete),
        codec::optional("expires_in", &DeviceCodeRecord::expires_in),
        codec::optional("interval", &DeviceCodeRecord::interval))
        .objects_only();

// A device-flow request: the form with the JSON answer asked for.
base::Result<net::HttpResponse> device_post(const std::string& url, const signin::Pairs& fields,
                                            std::chrono::seconds read_timeout, const base::CancellationToken& token) {
  return net::HttpClient().send({.method = "POST",
                                 .url = url,
                                 .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                             {"Accept", "application/json"}},
                                 .body = net::form_query(fields),
                                 .timeout = std::chrono::seconds(60),
                                 .read_timeout = read_timeout},
                                token);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

void show_device_code(const DeviceCodeResponse& answer) {
  const std::string& url = answer.verification_uri_complete.value_or(answer.verification_uri);
  // The code and the page are the server's text.
  const std::string shown_url = term::sanitize_terminal_line(url);
  const std::string shown_code = term::sanitize_terminal_line(answer.user_code);
  base::log::write(kLogTarget, base::log::Level::Info,
                   "xAI device authorization: open " + shown_url + " and enter code " + shown_code);
  // An ACP client has no terminal: it shows the code itself.
  if (oauth_device_flow::announce_device_code(answer.user_code, url,
                                              static_cast<std::uint64_t>(answer.expires_in.count())))
    return;
  // Standard error only: `nuvex acp` speaks its protocol on standard output.
  const std::string text = "\nTo authorize nuvex with xAI, open this URL in any browser:\n  " + shown_url +
                           "\nand enter code: " + shown_code + "\n\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

TokenData token_data_from_answer(signin::TokenAnswer answer) {
  return token_data_from_response(
      {std::move(answer.access_token), std::move(*answer.refresh_token), answer.expires_in, std::move(answer.id_token)});
}

// "xAI token refresh failed (<status>): <body>" by its kind.
ProviderError refresh_error(const base::Error& error) {
  const auto* refused = error.find<signin::TokenRefusal>();
  if (!refused)
    return error.find<signin::UnreadableAnswer>() ? ProviderError::request_failed(error.message())
                                                   : ProviderError::from_error(error);
  if (signin::signs_out(error, signin::SignOutRule::InvalidGrant)) return ProviderError::authentication(error.message());
  if (refused->status == 429) return ProviderError::rate_limit_exceeded(error.message());
  if (refused->status >= 500 && refused->status <= 599) return ProviderError::server_error(error.message());
  return ProviderError::request_failed(error.message());
}

}  // namespace

base::Result<DeviceCodeResponse> read_device_code_response(std::string_view body) {
  auto json = base::parse_json(body);
  if (!json || !json->is_object()) return base::fail("error decoding response body: expected a JSON object");
  auto read = codec::read(kDeviceCodeFields, *json);
  if (!read) return base::fail("error decoding response body: " + read.error().message());
  // The user is sent to these pages on the server's word.
  NUVEX_TRY(net::check_sign_in_address(read->verification_uri, "verification_uri"));
  if (read->verification_uri_complete)
    NUVEX_TRY(net::check_sign_in_address(*read->verification_uri_complete, "verification_uri_complete"));
  DeviceCodeResponse out{std::move(read->device_code), std::move(read->user_code), std::move(read->verification_uri),
                         std::move(read->verification_uri_complete)};
  if (read->expires_in.value_or(0)) out.expires_in = std::chrono::seconds(std::min(*read->expires_in, kMaxDeviceCodeLife));
  if (read->interval.value_or(0)) out.interval = std::chrono::seconds(std::min(*read->interval, kMaxPollInterval));
  return out;
}

base::Result<std::string> auth_host() {
  std::string out = signin::host_setting("XAI_AUTH_HOST", kDefaultAuthHost);
  NUVEX_TRY(require_https_unless_loopback(out, "XAI_AUTH_HOST"));
  return out;
}

base::Result<std::string> client_id() {
  return signin::client_setting("XAI_CLIENT_ID", NUVEX_XAI_CLIENT_ID, kDisplayName);
}

std::string redirect_uri() { return signin::redirect_uri(kLogin, XAI_OAUTH_PORT); }

std::string build_authorize_url(const std::string& host, const std::string& client_id,
                                const oauth_callback::PkcePair& pkce, const std::string& state,
                                const std::string& nonce) {
  return signin::authorize_url(kLogin, {host + "/oauth2/authorize", client_id}, redirect_uri(), pkce, state, nonce);
}

TokenData token_data_from_response(TokenResponse answer) {
  return {std::move(answer.access_token), std::move(answer.refresh_token), std::move(answer.id_token),
          signin::expiry_after(answer.expires_in, 3600s, kLongestLifetime)};
}

base::Result<TokenData> perform_loopback_oauth_flow(const LoginTimeouts& timeouts, const base::CancellationToken& token) {
  const auto got = NUVEX_TRY(signin::authorize(kLogin, endpoints, timeouts.callback, token));
  return token_data_from_answer(NUVEX_TRY(signin::exchange_code(got, "xAI token exchange failed", true, token)));
}

base::Result<TokenData> perform_device_code_flow(const LoginTimeouts& timeouts, const base::CancellationToken& token) {
  const auto at = NUVEX_TRY(endpoints()).token;
  const auto device_url = NUVEX_TRY(auth_host()) + "/oauth2/device/code";
  auto response = NUVEX_TRY(
      device_post(device_url, {{"client_id", at.client_id}, {"scope", XAI_SCOPES}}, timeouts.device_read, token));
  if (!is_success(response.status))
    return base::fail(fmt::format("xAI device code request failed ({}): {}", signin::status_text(response.status),
                                  response.body));
  const auto answer = NUVEX_TRY(read_device_code_response(response.body));
  show_device_code(answer);

  const auto deadline = std::chrono::steady_clock::now() + answer.expires_in;
  auto interval = answer.interval;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("xAI device authorization timed out");
    auto polled = NUVEX_TRY(device_post(
        at.url, {{"grant_type", kDeviceGrant}, {"client_id", at.client_id}, {"device_code", answer.device_code}},
        timeouts.device_read, token));
    if (is_success(polled.status)) return token_data_from_answer(NUVEX_TRY(signin::read_token_answer(polled.body, true)));
    Json json = Json::parse(polled.body, nullptr, false);
    const auto text = [&](const char* key) {
      return json.is_object() && json.contains(key) && json[key].is_string() ? std::optional(json[key].get<std::string>())
                                                                             : std::nullopt;
    };
    const auto error = text("error");
    if (error == "authorization_pending") {
    } else if (error == "slow_down") {
      interval = std::min(interval + 5s, std::chrono::seconds(kMaxPollInterval));
    } else if (error == "access_denied" || error == "authorization_denied") {
      return base::fail("xAI device authorization was denied");
    } else if (error == "expired_token") {
      return base::fail("xAI device code expired - please re-run nuvex configure");
    } else {
      return base::fail(fmt::format("xAI device token exchange failed ({}): {}", signin::status_text(polled.status),
                                    text("error_description").value_or(error.value_or(""))));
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
    record = perform_device_code_flow(timeouts, token);
  }
  if (record)
    if (auto saved = cache.save(*record); !saved) record = std::unexpected(std::move(saved).error());
  if (record) return {};
  return std::unexpected(ProviderError::authentication("xAI OAuth flow failed: " + record.error().full_message()));
}

ProviderResult<TokenData> XaiOAuthAuthProvider::get_valid_token(const base::CancellationToken& token) const {
  auto first = cache_.load();
  if (!first) return std::unexpected(ProviderError::not_configured());
  if (Clock::now() + kRefreshMargin < first->expires_at) return std::move(*first);

  std::lock_guard lock(refresh_lock());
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
    auto answer = signin::refresh_grant(at->token, record.refresh_token, "xAI token refresh failed", true, token);
    if (!answer) return std::unexpected(refresh_error(answer.error()));
    TokenData renewed = record;
    auto fresh = token_data_from_answer(std::move(*answer));
    renewed.access_token = std::move(fresh.access_token);
    if (!fresh.refresh_token.empty()) renewed.refresh_token = std::move(fresh.refresh_token);
    if (fresh.id_token) renewed.id_token = std::move(fresh.id_token);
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
