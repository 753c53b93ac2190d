#include "providers/oauth_device_flow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "net/form_query.hpp"
#include "net/http_status.hpp"
#include "net/sign_in_address.hpp"
#include "platform/browser.hpp"
#include "platform/clipboard.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::providers::oauth_device_flow {

namespace detail {
const base::TaskLocal<DeviceCodeAnnouncer>& announcer_slot() {
  static const base::TaskLocal<DeviceCodeAnnouncer> slot;
  return slot;
}
}  // namespace detail

const DeviceCodeAnnouncer* current_device_code_announcer() {
  const DeviceCodeAnnouncer* announce = detail::announcer_slot().get();
  return announce && *announce ? announce : nullptr;
}

bool announce_device_code(const std::string& user_code, const std::string& verification_uri, std::uint64_t expires_in) {
  const DeviceCodeAnnouncer* announce = current_device_code_announcer();
  if (!announce) return false;
  (*announce)(user_code, verification_uri, expires_in);
  return true;
}

namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "nuvex::providers::oauth_device_flow";
constexpr auto kRequestTimeout = std::chrono::seconds(600);
constexpr auto kLongestCodeLife = std::chrono::seconds(3600);
constexpr auto kShortestInterval = std::chrono::seconds(1);
constexpr auto kLongestInterval = std::chrono::seconds(60);
// Longer than any real token lives; keeps `now + expires_in` inside the clock.
constexpr std::int64_t kLongestTokenLife = std::int64_t{100} * 366 * 24 * 3600;
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string status_text(int status) { return fmt::format("{} {}", status, net::reason_phrase(status)); }

base::Error caused(std::string message, base::Error cause) {
  return base::Error(std::move(message)).caused_by(std::move(cause));
}

// The members in the order given, as JSON or as a form by the configuration.
net::HttpRequest post(const DeviceFlowConfig& config, std::string url,
                      const std::vector<std::pair<std::string, std::string>>& members) {
  net::HttpRequest request{.method = "POST", .url = std::move(url), .headers = config.headers,
                           .timeout = kRequestTimeout, .read_timeout = config.read_timeout};
  std::string content_type;
  if (config.json_body) {
    Json body = Json::object();
    for (const auto& [k, v] : members) body[k] = v;
    request.body = base::to_compact(body);
    content_type = "application/json";
  } else {
    request.body = net::form_query(members);
    content_type = "application/x-www-form-urlencoded";
  }
  const bool has_type = std::ranges::any_of(
      config.headers, [](const auto& h) { return base::equal_ignoring_ascii_case(h.first, "content-type"); });
  if (!has_type) request.headers.emplace_back("Content-Type", std::move(content_type));
  return request;
}

// Unsigned whole seconds, or none when absent or null.
base::Result<std::optional<std::uint64_t>> read_seconds(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return base::fail(fmt::format("invalid type for `{}`, expected an unsigned integer", key));
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

base::Result<std::optional<std::string>> read_text(const Json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return base::fail(fmt::format("missing field `{}`", key));
    return std::optional<std::string>();
  }
  if (!it->is_string()) return base::fail(fmt::format("invalid type for `{}`, expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

struct TokenResponseBody {
  std::optional<std::string> access_token, refresh_token, error;
  std::optional<std::int64_t> expires_in;
};

base::Result<TokenResponseBody> read_token_body(std::string_view text) {
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return base::fail("expected a JSON object");
  TokenResponseBody out;
  out.access_token = NUVEX_TRY(read_text(json, "access_token", false));
  out.refresh_token = NUVEX_TRY(read_text(json, "refresh_token", false));
  out.error = NUVEX_TRY(read_text(json, "error", false));
  if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      return base::fail("invalid type for `expires_in`, expected a signed 64-bit integer");
    out.expires_in = it->get<std::int64_t>();
  }
  return out;
}

DeviceFlowTokens tokens_of(TokenResponseBody body) {
  DeviceFlowTokens out{.access_token = std::move(*body.access_token), .refresh_token = std::move(body.refresh_token)};
  if (body.expires_in) {
    const auto seconds = std::clamp(*body.expires_in, -kLongestTokenLife, kLongestTokenLife);
    out.expires_at = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  }
  return out;
}

void announce_user_action(const DeviceCodeResponse& answer) {
  const std::string& url = answer.verification_uri_complete.value_or(answer.verification_uri);
  if (announce_device_code(answer.user_code, url, static_cast<std::uint64_t>(answer.expires_in.count()))) return;
  // The code is the server's text: what is copied is what is shown.
  const std::string code = term::sanitize_terminal_line(answer.user_code);
  const bool copied = platform::copy_to_clipboard(code).has_value();
  // The address passed the sign-in rule when the answer was read.
  auto opened = platform::open_browser(url);
  if (!opened) base::log::write(kLogTarget, base::log::Level::Warn, "Failed to open browser: " + opened.error().message());
  // Standard error only: `nuvex acp` speaks its protocol on standard output.
  const std::string line = "Please visit " + term::sanitize_terminal_line(url) + " and enter code " + code +
                           (copied ? " (copied to clipboard)" : "") + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The head arrived but the body did not read.
bool body_failed(const base::Error& error) {
  const auto* http = error.find<net::HttpError>();
  return http && (http->kind == net::HttpError::Kind::Body || http->kind == net::HttpError::Kind::Decode);
}

base::Error cancelled() { return base::cancelled_error("device authorization cancelled"); }

}  // namespace

std::string DeviceFlowTokenRefreshError::message() const {
  return "token refresh failed (" + status_text(status) + "): " + body;
}

namespace {

base::Result<DeviceCodeResponse> parse_device_code_response(std::string_view body) {
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return base::fail("expected a JSON object");
  DeviceCodeResponse out;
  out.device_code = *NUVEX_TRY(read_text(json, "device_code", true));
  out.user_code = *NUVEX_TRY(read_text(json, "user_code", true));
  out.verification_uri = *NUVEX_TRY(read_text(json, "verification_uri", true));
  out.verification_uri_complete = NUVEX_TRY(read_text(json, "verification_uri_complete", false));
  if (auto seconds = NUVEX_TRY(read_seconds(json, "expires_in")))
    out.expires_in = std::chrono::seconds(std::min<std::uint64_t>(*seconds, kLongestCodeLife.count()));
  if (auto seconds = NUVEX_TRY(read_seconds(json, "interval")))
    out.interval = std::clamp(std::chrono::seconds(std::min<std::uint64_t>(*seconds, kLongestInterval.count())),
                              kShortestInterval, kLongestInterval);
  return out;
}

// The user is sent to these pages on the server's word: another scheme, or
// plain http to another host, is refused before anything is shown.
base::Result<void> check_pages(const DeviceCodeResponse& answer) {
  NUVEX_TRY(net::check_sign_in_address(answer.verification_uri, "verification_uri"));
  if (answer.verification_uri_complete)
    NUVEX_TRY(net::check_sign_in_address(*answer.verification_uri_complete, "verification_uri_complete"));
  return {};
}

}  // namespace

base::Result<DeviceCodeResponse> read_device_code_response(std::string_view body) {
  auto answer = NUVEX_TRY(parse_device_code_response(body));
  NUVEX_TRY(check_pages(answer));
  return answer;
}

base::Result<PollOutcome> read_poll_answer(int status, std::string_view body) {
  auto read = read_token_body(body);
  if (!read) {
    if (!is_success(status))
      return base::fail("token poll HTTP " + status_text(status) + ": " + base::to_valid_utf8(body));
    return std::unexpected(caused("failed to parse token poll response", std::move(read).error()));
  }
  if (read->access_token) return PollOutcome(tokens_of(std::move(*read)));
  if (read->error == "authorization_pending") return PollOutcome(poll::Pending{});
  if (read->error == "slow_down") return PollOutcome(poll::SlowDown{});
  if (read->error) return base::fail("authorization failed: " + *read->error);
  return base::fail("authorization failed: unexpected token response: no access_token and no error code");
}

std::chrono::seconds slowed_down(std::chrono::seconds interval) {
  return std::min(interval + std::chrono::seconds(5), kLongestInterval);
}

base::Result<DeviceFlowTokens> run_device_flow(const net::HttpClient& client, const DeviceFlowConfig& config,
                                               const base::CancellationToken& token) {
  if (!config.device_auth_url) return base::fail("device_auth_url is required for device code request");

  std::vector<std::pair<std::string, std::string>> members{{"client_id", config.client_id}};
  if (config.scope) members.emplace_back("scope", *config.scope);
  auto reply = client.send(post(config, *config.device_auth_url, members), token);
  if (token.is_cancelled()) return std::unexpected(cancelled());
  if (!reply) return std::unexpected(caused("failed to request device authorization", std::move(reply).error()));
  if (!is_success(reply->status))
    return std::unexpected(caused("device authorization request failed",
                                  base::Error("HTTP " + status_text(reply->status) + ": " +
                                              base::to_valid_utf8(reply->body))));
  auto answer = parse_device_code_response(reply->body);
  if (!answer) return std::unexpected(caused("failed to parse device authorization response", std::move(answer).error()));
  // A refused page is no parse failure: the rule and the address are the error.
  NUVEX_TRY(check_pages(*answer));

  announce_user_action(*answer);

  auto interval = answer->interval;
  const auto deadline = std::chrono::steady_clock::now() + answer->expires_in;
  const std::vector<std::pair<std::string, std::string>> poll_members{
      {"client_id", config.client_id}, {"device_code", answer->device_code}, {"grant_type", kDeviceGrant}};
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("timed out waiting for user authorization");
    if (!base::sleep_for(interval, token)) return std::unexpected(cancelled());
    auto polled = client.send(post(config, config.token_url, poll_members), token);
    if (token.is_cancelled()) return std::unexpected(cancelled());
    if (!polled) {
      return std::unexpected(caused(body_failed(polled.error()) ? "failed to read token poll response" : "failed to poll for token",
                                    std::move(polled).error()));
    }
    auto outcome = NUVEX_TRY(read_poll_answer(polled->status, polled->body));
    if (auto* tokens = std::get_if<DeviceFlowTokens>(&outcome)) return std::move(*tokens);
    if (std::holds_alternative<poll::SlowDown>(outcome)) {
      base::log::write(kLogTarget, base::log::Level::Debug, "slow_down received, increasing poll interval");
      interval = slowed_down(interval);
    } else {
      base::log::write(kLogTarget, base::log::Level::Debug, "authorization pending, continuing to poll");
    }
  }
}

base::Result<DeviceFlowTokens> refresh_device_flow_token(const net::HttpClient& client,
                                                         const DeviceFlowConfig& config,
                                                         const std::string& refresh_token,
                                                         const base::CancellationToken& token) {
  auto reply = client.send(post(config, config.token_url,
                                {{"client_id", config.client_id},
                                 {"grant_type", "refresh_token"},
                                 {"refresh_token", refresh_token}}),
                           token);
  if (token.is_cancelled()) return std::unexpected(cancelled());
  if (!reply) {
    return std::unexpected(caused(body_failed(reply.error()) ? "failed to read token refresh response" : "failed to refresh token",
                                  std::move(reply).error()));
  }
  if (!is_success(reply->status)) {
    DeviceFlowTokenRefreshError refused{.status = reply->status, .body = base::to_valid_utf8(reply->body)};
    if (auto read = read_token_body(reply->body)) refused.error = read->error;
    std::string message = refused.message();
    return std::unexpected(base::Error::of(std::move(refused), std::move(message)));
  }
  auto read = read_token_body(reply->body);
  if (!read) return std::unexpected(caused("failed to parse token refresh response", std::move(read).error()));
  if (!read->access_token) return base::fail("refresh response missing access_token");
  return tokens_of(std::move(*read));
}

}  // namespace nuvex::providers::oauth_device_flow
